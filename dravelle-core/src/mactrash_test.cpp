/*
 * Exercises the Finder-backed Trash code against an osascript that the tests put first on PATH, so
 * no real Finder is asked. The Finder fixture gives each case a temporary home and sets
 * environment variables that point that script at a log of requests, at faults to inject and at a
 * count to print. Most tests are tables run under SCOPED_TRACE, where a row's fault string picks
 * which requests fail. Tests that need exact behaviour write their own osascript and put only its
 * folder and the system folders on PATH.
 */
#include "mactrash.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"

namespace dravelle::mactrash {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// symlink_status counts a dangling link as present, matching entry_exists in the code under test,
// which uses lstat.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// A home folder with the osascript stand-in first on PATH and a log of what Finder was asked.
struct Finder {
  // tmp is declared first because home, trash and log are built from it, and members are
  // initialised in declaration order.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path trash = home / ".Trash";
  fs::path log = tmp / "finder.log";
  ScopedEnv path_env{"PATH", testkit::path_with_standins()};
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv log_env{"DRAVELLE_FAKE_FINDER_LOG", log.string()};
  // Fault and count start with no value, so nothing from the outer environment leaks into a case;
  // rows set their own with a nested ScopedEnv.
  ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};
  ScopedEnv count_env{"DRAVELLE_FAKE_FINDER_COUNT", std::nullopt};
  Finder() { fs::create_directories(home); }
  // No log file means Finder got no request; the refusal test relies on this empty string.
  std::string asked() const { return present(log) ? read_file(log) : ""; }
};

// An osascript of the test's own making, alone on PATH.
void fake_osascript(const fs::path& dir, const std::string& body) {
  write_file(dir / "osascript", "#!/bin/sh\n" + body + "\n");
  // owner_all makes the script executable; without it the run could not start.
  fs::permissions(dir / "osascript", fs::perms::owner_all);
}

TEST(ParseFinderPath, AcceptsOnlyPlacesInsideTheTrash) {
  const fs::path home = "/Users/ann";
  struct Row {
    const char* label;
    std::string answer;
    std::optional<fs::path> want;
  };
  // Only one line end is dropped, so a second stays in the name; leading blanks make the text
  // non-absolute; "..", even one staying inside, is refused; the check is by component, so .TrashX
  // is outside; "/Users/ann/.Trash/." loses its "." part and equals the Trash itself, which is
  // refused.
  const Row rows[] = {
      {"a file", "/Users/ann/.Trash/a.txt\n", fs::path("/Users/ann/.Trash/a.txt")},
      {"a folder with a final slash", "/Users/ann/.Trash/build/\n", fs::path("/Users/ann/.Trash/build")},
      {"several final slashes", "/Users/ann/.Trash/x 2//\n", fs::path("/Users/ann/.Trash/x 2")},
      {"a blank ending the name stays", "/Users/ann/.Trash/notes.txt \n", fs::path("/Users/ann/.Trash/notes.txt ")},
      {"a blank ending a folder's name stays", "/Users/ann/.Trash/d /\n", fs::path("/Users/ann/.Trash/d ")},
      {"only one line end is dropped", "/Users/ann/.Trash/a\n\n", fs::path("/Users/ann/.Trash/a\n")},
      {"blanks before the path", "  /Users/ann/.Trash/a\n", std::nullopt},
      {"nested inside the Trash", "/Users/ann/.Trash/d/e", fs::path("/Users/ann/.Trash/d/e")},
      {"nothing", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"relative text", "Users/ann/.Trash/a", std::nullopt},
      {"a dot-dot component", "/Users/ann/.Trash/../Documents", std::nullopt},
      {"dot-dot that stays inside", "/Users/ann/.Trash/a/../b", std::nullopt},
      {"outside the home Trash", "/Volumes/Disk/.Trashes/501/a", std::nullopt},
      {"a sibling that shares the prefix", "/Users/ann/.TrashX/a", std::nullopt},
      {"another user's Trash", "/Users/bob/.Trash/a", std::nullopt},
      {"the Trash folder itself", "/Users/ann/.Trash/", std::nullopt},
      {"the Trash folder through a dot", "/Users/ann/.Trash/.", std::nullopt},
      {"the root", "/", std::nullopt},
      {"an AppleScript error text", "missing value", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(parse_finder_path(row.answer, home), row.want);
  }
  // A home with a trailing slash still matches, since empty parts carry no meaning in the
  // component comparison.
  EXPECT_EQ(parse_finder_path("/Users/ann/.Trash/a", "/Users/ann/"), fs::path("/Users/ann/.Trash/a"));
}

TEST(MacTrash, KeepsTheExactPlaceFinderReports) {
  Finder f;
  // Quotes, shell signs and a line end in the name check that the path travels as an argv item
  // after "--" and comes back unchanged.
  const std::string odd = "it's \"quoted\" $(x) `y`\nline";
  struct Row {
    const char* label;
    std::string source;  // under the temp folder
    bool folder;
    std::string lands_as;  // under the Trash folder
  };
  // Rows share one Trash and run in order: the second a.txt comes from another folder and lands as
  // "a 2.txt", and the result must be that reported place, not the original name.
  const Row rows[] = {
      {"a file", "p1/a.txt", false, "a.txt"},
      {"the same name again lands elsewhere", "p2/a.txt", false, "a 2.txt"},
      {"a folder", "p1/DerivedData", true, "DerivedData"},
      {"a name with quotes, shell signs and a line end", "p1/" + odd, false, odd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path src = f.tmp / row.source;
    // A folder row writes a file inside, which creates the folder and gives content to check after
    // the move.
    write_file(row.folder ? src / "inner" : src, row.label);
    auto r = MacTrash(f.home).trash(src);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::optional<fs::path>(f.trash / row.lands_as));
    EXPECT_FALSE(present(src));
    EXPECT_EQ(read_file(row.folder ? f.trash / row.lands_as / "inner" : f.trash / row.lands_as), row.label);
  }
}

TEST(MacTrash, FailedFirstRequest) {
  struct Row {
    const char* label;
    const char* fault;
    bool exists;                 // the item is there before the move
    std::optional<std::string> error;  // none: success without a landing place
    std::string asked;           // kinds of requests Finder got, in order
    bool in_trash;
  };
  // "trash-noreport" moves without a usable answer, so the result is ok but empty; "trash" fails
  // the first request and the plain one moves it; with "trash-vanish" the item is gone after the
  // failure, so no second request is made.
  const Row rows[] = {
      {"no answer from Finder", "trash-noreport", true, std::nullopt, "trash", true},
      {"first script fails, plain request moves it", "trash", true, std::nullopt, "trash delete", true},
      {"both fail", "trash,delete", true,
       "Finder could not move it to the Trash: osascript: execution error: Finder got an error: The operation can't "
       "be completed. (-10000)",
       "trash delete", false},
      {"gone after the failure: no second request", "trash-vanish", true, "item vanished while moving", "trash", true},
      {"never there", "", false, "item vanished while moving", "trash", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh fixture per row keeps each row's log and Trash separate.
    Finder f;
    ScopedEnv fault("DRAVELLE_FAKE_FINDER_FAIL", row.fault);
    const fs::path item = f.tmp / "proj/item";
    if (row.exists) write_file(item, "i");
    auto r = MacTrash(f.home).trash(item);
    if (row.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *row.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, std::nullopt);
    }
    // Each log line starts with the request kind before a tab; joining those kinds gives strings
    // such as "trash delete".
    std::string kinds;
    std::istringstream lines(f.asked());
    for (std::string line; std::getline(lines, line);)
      kinds += (kinds.empty() ? "" : " ") + line.substr(0, line.find('\t'));
    EXPECT_EQ(kinds, row.asked);
    EXPECT_EQ(present(f.trash / "item"), row.in_trash);
    // The item stays in place only when it existed and did not reach the Trash.
    EXPECT_EQ(present(item), row.exists && !row.in_trash);
  }
}

TEST(MacTrash, WithoutOsascriptNothingMoves) {
  TempDir tmp;
  fs::create_directories(tmp / "emptybin");
  // PATH holds only an empty folder, so osascript cannot start: the first run fails, the item
  // still exists, plain_delete also fails to start and returns the OS text.
  ScopedEnv path("PATH", (tmp / "emptybin").string());
  write_file(tmp / "item", "i");
  auto r = MacTrash(tmp.path()).trash(tmp / "item");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(read_file(tmp / "item"), "i");
}

// Rows share one fixture; each puts an item in the Trash and its original folder in place, then
// expects the content back under the original name.
TEST(FinderMover, PutsBackUnderTheOriginalName) {
  Finder f;
  struct Row {
    const char* label;
    std::string in_trash;   // name in the Trash
    std::string original;   // under the temp folder
    bool folder;
  };
  const Row rows[] = {
      {"same name", "DerivedData", "a/DerivedData", true},
      {"renamed in the Trash", "cache 2", "b/cache", true},
      {"a file renamed in the Trash", "notes 3.txt", "c/notes.txt", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path trashed = f.trash / row.in_trash;
    const fs::path original = f.tmp / row.original;
    write_file(row.folder ? trashed / "inner" : trashed, row.label);
    fs::create_directories(original.parent_path());
    Status s = FinderMover().put_back(trashed, original);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(row.folder ? original / "inner" : original), row.label);
    EXPECT_FALSE(present(trashed));
    // When the names differ, nothing may stay under the Trash name in the original folder, which
    // shows the rename after Finder's move happened.
    if (row.in_trash != original.filename()) {
      EXPECT_FALSE(present(original.parent_path() / row.in_trash));
    }
  }
}

TEST(FinderMover, RefusalsAndFinderErrors) {
  struct Row {
    const char* label;
    const char* fault;
    fs::path trashed;   // relative names are placed under the Trash folder
    fs::path original;
    bool under_tmp;     // original is placed under the temp folder
    std::string error;
    bool asks_finder;
  };
  // "x 2" is refused before Finder is asked because dest/"x 2" exists; "/" keeps "/" as parent but
  // has no relative path; "x" has an empty parent; a trashed "/" has an empty file name.
  const Row rows[] = {
      {"the trashed name is taken in the original folder", "", "x 2", "dest/x", true,
       "A different item with the trashed name already exists in the original folder.", false},
      {"emptied from the Trash", "", "gone", "dest/gone", true, "It is no longer in the Trash (emptied or moved).", true},
      {"Finder fails otherwise", "putback", "t", "dest/t", true,
       "Finder could not put it back: osascript: execution error: Finder got an error: The operation can't be "
       "completed. (-10000)",
       true},
      {"original without a parent", "", "t", "/", false, "no parent folder", false},
      {"relative original", "", "t", "x", false, "no parent folder", false},
      {"trashed without a name", "", "/", "dest/t", true, "no file name", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Finder f;
    ScopedEnv fault("DRAVELLE_FAKE_FINDER_FAIL", row.fault);
    // Every row starts from these three files, and the checks at the end require all of them
    // untouched.
    write_file(f.trash / "t", "t");
    write_file(f.trash / "x 2", "x in trash");
    write_file(f.tmp / "dest/x 2", "someone else's");
    // Absolute rows such as "/" are used as given; other names are placed in the Trash.
    const fs::path trashed = row.trashed.is_absolute() ? row.trashed : f.trash / row.trashed;
    const fs::path original = row.under_tmp ? f.tmp / row.original : row.original;
    Status s = FinderMover().put_back(trashed, original);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), row.error);
    EXPECT_EQ(!f.asked().empty(), row.asks_finder);
    EXPECT_EQ(read_file(f.trash / "t"), "t");
    EXPECT_EQ(read_file(f.trash / "x 2"), "x in trash");
    EXPECT_EQ(read_file(f.tmp / "dest/x 2"), "someone else's");
  }
}

TEST(FinderMover, ChecksWhatFinderClaims) {
  struct Row {
    const char* label;
    std::string in_trash;  // name in the Trash; the original is dest/cache
    // The item is $12 because args::put_back passes ten "-e" and script items and then "--" before
    // it.
    std::string script;    // body of a fake osascript; $12 is the item, $13 the folder
    std::string error;
  };
  // With "exit 0" and "cache 2" the name differs, so rename_noreplace runs on a landing place that
  // does not exist and reports ENOENT; with the same name, the final existence check answers
  // instead.
  const Row rows[] = {
      {"success without moving", "cache", "exit 0",
       "Finder reported success but the item is not at its original place."},
      {"success without moving, renamed in the Trash", "cache 2", "exit 0",
       "Moved back but could not restore the original name: No such file or directory"},
      {"Finder's own not-found words", "cache", "echo \"Finder can't find file\" >&2; exit 1",
       "It is no longer in the Trash (emptied or moved)."},
      {"a number inside a longer text", "cache", "echo 'error (-1728) somewhere' >&2; exit 1",
       "It is no longer in the Trash (emptied or moved)."},
      {"error text trimmed", "cache", "printf '  \\n busy (-8003) \\n' >&2; exit 1",
       "Finder could not put it back: busy (-8003)"},
      {"something appeared at the original place meanwhile", "cache 2",
       "mv \"${12}\" \"${13}/\" && echo newer > \"${13}/cache\"",
       "Moved back but could not restore the original name: File exists"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tmp;
    fake_osascript(tmp / "bin", row.script);
    // The script's own folder comes first so its osascript wins; the system folders after it let
    // the script run mv.
    ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    write_file(tmp / ".Trash" / row.in_trash, "old");
    fs::create_directories(tmp / "dest");
    Status s = FinderMover().put_back(tmp / ".Trash" / row.in_trash, tmp / "dest/cache");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), row.error);
    // Only the last row's script moves the item and writes a newer file at the original place;
    // rename_noreplace must then refuse with EEXIST.
    if (row.script.starts_with("mv")) {
      // The newer thing at the original place was not replaced.
      EXPECT_EQ(read_file(tmp / "dest/cache"), "newer\n");
      EXPECT_EQ(read_file(tmp / "dest/cache 2"), "old");
    }
  }
}

TEST(FinderTrashCount, ReadsOnlyAPlainNumber) {
  Finder f;
  struct Row {
    const char* label;
    std::optional<std::string> printed;  // none: the stand-in counts the real Trash
    std::optional<std::uint64_t> want;
  };
  // A value is read as a count only when it is a plain unsigned decimal that fits in 64 bits:
  // UINT64_MAX passes, one more gives none.
  const Row rows[] = {
      {"counts the Trash", std::nullopt, 2},
      {"number and line end", "7\n", 7},
      {"leading plus and white space", "  +12 \r\n", 12},
      {"largest value", "18446744073709551615", UINT64_MAX},
      {"one past the largest", "18446744073709551616", std::nullopt},
      {"negative", "-1\n", std::nullopt},
      {"two pluses", "++1", std::nullopt},
      {"a plus alone", "+", std::nullopt},
      {"text", "lots\n", std::nullopt},
      {"two numbers", "1 2", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  write_file(f.trash / "a", "a");
  // Two top-level items, "a" and folder "b", make the expected count of 2 in the first row; "c"
  // inside "b" is not counted.
  write_file(f.trash / "b/c", "c");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ScopedEnv printed("DRAVELLE_FAKE_FINDER_COUNT", row.printed);
    EXPECT_EQ(finder_trash_count(), row.want);
  }
  // A failing count request gives none, never an error.
  ScopedEnv fault("DRAVELLE_FAKE_FINDER_FAIL", "count");
  EXPECT_EQ(finder_trash_count(), std::nullopt);
}

TEST(FinderTrash, EmptyAndOpen) {
  Finder f;
  write_file(f.trash / "a", "a");
  write_file(f.trash / "b/c", "c");
  Status emptied = finder_empty_trash();
  ASSERT_TRUE(emptied.ok()) << emptied.error();
  EXPECT_TRUE(fs::is_empty(f.trash));
  Status opened = finder_open_trash();
  EXPECT_TRUE(opened.ok()) << opened.error();

  {
    ScopedEnv fault("DRAVELLE_FAKE_FINDER_FAIL", "empty,open");
    write_file(f.trash / "kept", "k");
    Status e = finder_empty_trash();
    ASSERT_FALSE(e.ok());
    // Emptying reports Finder's trimmed standard error unchanged, while opening reports a fixed
    // text.
    EXPECT_EQ(e.error(),
              "osascript: execution error: Finder got an error: The Trash could not be emptied because an item is in "
              "use. (-8003)");
    // The failed emptying must leave the item it could not remove.
    EXPECT_EQ(read_file(f.trash / "kept"), "k");
    Status o = finder_open_trash();
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "Finder could not open the Trash.");
  }

  // A PATH folder that does not exist makes every request fail to start: emptying and opening give
  // the OS text, counting gives none.
  ScopedEnv no_tool("PATH", (f.tmp / "nowhere").string());
  EXPECT_EQ(finder_empty_trash().error(), "No such file or directory");
  EXPECT_EQ(finder_open_trash().error(), "No such file or directory");
  EXPECT_EQ(finder_trash_count(), std::nullopt);
}

}  // namespace
}  // namespace dravelle::mactrash
