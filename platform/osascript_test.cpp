#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mactrash.h"
#include "process.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
namespace args = dravelle::mactrash::args;
using dravelle::proc::Output;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// A failed launch becomes a test failure and a default Output, so callers can still compare its
// fields.
Output osa(const std::vector<std::string>& a) {
  auto r = dravelle::proc::run((testkit::platform_dir() / "osascript").string(), a);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Output{};
}

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// A home folder of its own for each test, with a request log beside it.
struct Home {
  TempDir tmp;
  // Members are built in declaration order, so home, trash and log are derived from tmp before the
  // ScopedEnv members read them.
  fs::path home = tmp / "home";
  fs::path trash = home / ".Trash";
  fs::path log = tmp / "finder.log";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv log_env{"DRAVELLE_FAKE_FINDER_LOG", log.string()};
  // Tests that want a fault set it with their own ScopedEnv after building Home.
  ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};
  Home() { fs::create_directories(home); }
  // An empty string when no request was logged.
  std::string logged() const { return present(log) ? read_file(log) : ""; }
};

TEST(Osascript, TrashAnswersWhereEachThingLanded) {
  Home h;
  struct Row {
    const char* label;
    std::string source;  // under the temp folder; created before the move
    bool folder;
    std::string answer;  // relative to the Trash folder
  };
  // The rows share one Trash and run in order, so each answer depends on the rows above: the
  // second a.txt becomes "a 2.txt" because free_name splits the stem "a" from ".txt", while a
  // folder is never split, so a taken "com.x.y" becomes "com.x.y 2/".
  const Row rows[] = {
      {"file with a free name", "one/a.txt", false, "a.txt"},
      {"same file name again", "two/a.txt", false, "a 2.txt"},
      {"third time", "three/a.txt", false, "a 3.txt"},
      {"folder ends with a slash", "one/d", true, "d/"},
      {"folder name taken keeps its dots", "two/d", true, "d 2/"},
      {"dotted folder name", "one/com.x.y", true, "com.x.y/"},
      {"dotted folder name taken", "two/com.x.y", true, "com.x.y 2/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path src = h.tmp / row.source;
    if (row.folder) write_file(src / "inner", row.label);
    else write_file(src, row.label);
    Output out = osa(args::trash(src));
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, h.trash.string() + "/" + row.answer + "\n");
    EXPECT_FALSE(present(src));
    // The answer is read back by the app's own parser and must lead to the moved content.
    fs::path landed = dravelle::mactrash::parse_finder_path(out.out, h.home).value_or("");
    EXPECT_EQ(read_file(row.folder ? landed / "inner" : landed), row.label);
  }
}

TEST(Osascript, TheTrashIsCreatedPrivate) {
  Home h;
  write_file(h.tmp / "f", "f");
  ASSERT_EQ(osa(args::plain_delete(h.tmp / "f")).code, 0);
  struct stat st{};
  ASSERT_EQ(::stat(h.trash.c_str(), &st), 0);
  // trash_folder sets a newly created .Trash to 0700; only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(h.trash / "f"), "f");
}

TEST(Osascript, MovesBackIntoAFolderUnderTheTrashName) {
  Home h;
  write_file(h.trash / "x 2/inner", "in");
  fs::create_directories(h.tmp / "orig");
  // putback moves to the folder under item.filename(), so the Trash name "x 2" is kept on the way
  // back.
  Output out = osa(args::put_back(h.trash / "x 2", h.tmp / "orig"));
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(read_file(h.tmp / "orig/x 2/inner"), "in");
  EXPECT_FALSE(present(h.trash / "x 2"));
}

TEST(Osascript, FinderErrorsCarryTheirNumber) {
  Home h;
  write_file(h.trash / "t", "t");
  write_file(h.tmp / "dest/t", "other");
  write_file(h.tmp / "plain", "p");
  struct Row {
    const char* label;
    std::vector<std::string> a;
    const char* number;
  };
  // -1728 comes from to_trash for a missing item; -43 for a missing item or folder in a put back;
  // -48 when the folder already holds the name; -1700 when the folder is a plain file.
  const Row rows[] = {
      {"trash a missing item", args::trash(h.tmp / "missing"), "(-1728)"},
      {"plain delete of a missing item", args::plain_delete(h.tmp / "missing"), "(-1728)"},
      {"put back an item no longer in the Trash", args::put_back(h.trash / "gone", h.tmp / "dest"), "(-43)"},
      {"put back into a missing folder", args::put_back(h.trash / "t", h.tmp / "nofolder"), "(-43)"},
      {"put back onto a taken name", args::put_back(h.trash / "t", h.tmp / "dest"), "(-48)"},
      {"put back into a file", args::put_back(h.trash / "t", h.tmp / "plain"), "(-1700)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Output out = osa(row.a);
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.err.find(row.number), std::string::npos) << out.err;
    // Errors print nothing on standard output, so no caller can take an error text for a landing
    // path.
    EXPECT_EQ(out.out, "");
  }
  // None of the failed requests touched the trashed t or the dest/t that blocked the put back.
  EXPECT_EQ(read_file(h.trash / "t"), "t");
  EXPECT_EQ(read_file(h.tmp / "dest/t"), "other");
}

TEST(Osascript, RefusesWhatItDoesNotKnow) {
  Home h;
  write_file(h.tmp / "f", "f");
  const std::string f = (h.tmp / "f").string();
  std::vector<std::string> spaced = args::trash(f);
  spaced[3] += " ";
  std::vector<std::string> no_dashes = args::trash(f);
  no_dashes.erase(no_dashes.end() - 2);
  std::vector<std::string> extra = args::trash(f);
  extra.push_back(f);
  std::vector<std::string> count_with_data = args::count_trash();
  count_with_data.insert(count_with_data.end(), {"--", f});
  std::vector<std::string> reordered = args::open_trash();
  std::swap(reordered[1], reordered[3]);
  struct Row {
    const char* label;
    std::vector<std::string> a;
  };
  // main compares the script lines as one exact ordered list against scripts(), so a line off by
  // one space or two lines swapped are as foreign as an unknown script; a wrong data count or data
  // without "--" also exits with 2.
  const Row rows[] = {
      {"nothing", {}},
      {"a script line changed by one space", spaced},
      {"data without --", no_dashes},
      {"one path too many", extra},
      {"data for a script that reads none", count_with_data},
      {"lines in another order", reordered},
      {"an option it does not know", {"-l", "JavaScript", "-e", "1"}},
      {"-e without a line", {"-e"}},
      {"any other script", {"-e", "do shell script \"rm -rf ~\""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Output out = osa(row.a);
    EXPECT_EQ(out.code, 2);
    EXPECT_NE(out.err, "");
  }
  EXPECT_EQ(read_file(h.tmp / "f"), "f");
  // log_request runs only after a script matched with the right data count, so nothing was logged.
  EXPECT_EQ(h.logged(), "");
}

TEST(Osascript, CountsEmptiesAndOpensTheTrash) {
  Home h;
  // Before any move there is no .Trash, which count reports as 0.
  EXPECT_EQ(osa(args::count_trash()).out, "0\n");
  write_file(h.tmp / "a", "a");
  write_file(h.tmp / "b/c", "c");
  ASSERT_EQ(osa(args::trash(h.tmp / "a")).code, 0);
  ASSERT_EQ(osa(args::plain_delete(h.tmp / "b")).code, 0);
  // A trashed file and a plain-deleted folder make two top-level entries.
  EXPECT_EQ(osa(args::count_trash()).out, "2\n");

  Output empty = osa(args::empty_trash());
  EXPECT_EQ(empty.code, 0) << empty.err;
  // Emptying removes the entries but keeps the folder itself.
  EXPECT_TRUE(fs::is_directory(h.trash));
  EXPECT_TRUE(fs::is_empty(h.trash));
  EXPECT_EQ(osa(args::count_trash()).out, "0\n");

  EXPECT_EQ(osa(args::open_trash()).code, 0);
  // Each request logs its kind and its tab-separated data in call order, counts and the opening of
  // the Trash included.
  EXPECT_EQ(h.logged(), "count\ntrash\t" + (h.tmp / "a").string() + "\ndelete\t" + (h.tmp / "b").string() +
                            "\ncount\nempty\ncount\nopen\n");
}

TEST(Osascript, EmptyingTheTrashNeverFollowsALink) {
  struct Row {
    const char* label;
    void (*plant)(const fs::path& trash, const fs::path& outside);
    int code;
  };
  // Only a Trash that is itself a link is refused, with status 1 and -5000; links inside it are
  // removed as links, so the outside Work folder keeps its files in every row.
  const Row rows[] = {
      {"the Trash is a link to a folder", [](auto& t, auto& o) { fs::create_directory_symlink(o, t); }, 1},
      {"a link in the Trash to a folder",
       [](auto& t, auto& o) {
         fs::create_directories(t);
         fs::create_directory_symlink(o, t / "link");
       },
       0},
      {"a link deeper in the Trash to a folder",
       [](auto& t, auto& o) {
         fs::create_directories(t / "d/e");
         write_file(t / "d/e/f", "f");
         fs::create_directory_symlink(o, t / "d/e/link");
       },
       0},
      {"a link in the Trash to a file",
       [](auto& t, auto& o) {
         fs::create_directories(t);
         fs::create_symlink(o / "keep.txt", t / "link.txt");
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh Home for each row, so links planted by one row cannot reach the next.
    Home h;
    const fs::path outside = h.tmp / "Work";
    write_file(outside / "keep.txt", "mine");
    write_file(outside / "sub/deep.txt", "mine too");
    row.plant(h.trash, outside);
    Output out = osa(args::empty_trash());
    EXPECT_EQ(out.code, row.code) << out.err;
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
    EXPECT_EQ(read_file(outside / "sub/deep.txt"), "mine too");
    if (row.code == 0) {
      EXPECT_TRUE(fs::is_empty(h.trash));
    } else {
      EXPECT_EQ(out.err, "osascript: execution error: Finder got an error: The Trash is not a folder. (-5000)\n");
      // The refused link is left where it was.
      EXPECT_TRUE(fs::is_symlink(h.trash));
    }
  }
}

TEST(Osascript, EmptyingWaitsAtItsGateUntilItOpens) {
  Home h;
  write_file(h.trash / "old", "o");
  testkit::Gate gate;
  // wait_at_empty_gate creates "reached" in the gate folder and then waits for its "open" file, so
  // the emptying is held while the test looks at the Trash.
  ScopedEnv held("DRAVELLE_FAKE_FINDER_EMPTY_GATE", gate.folder().string());
  std::atomic<bool> done{false};
  Output empty;
  std::thread finder([&] {
    empty = osa(args::empty_trash());
    done = true;
  });
  EXPECT_TRUE(gate.wait_reached());
  EXPECT_FALSE(done) << "it emptied without waiting";
  EXPECT_EQ(read_file(h.trash / "old"), "o");
  gate.release();
  finder.join();
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_TRUE(fs::is_empty(h.trash));
}

TEST(Osascript, FaultSwitchesForTests) {
  struct Row {
    const char* label;
    const char* fault;
    std::vector<std::string> (*request)(const fs::path& item, const fs::path& trash, const fs::path& back);
    int code;
    bool moved;     // the item left its place
    bool answered;  // something on standard output
  };
  // faulty compares whole comma-separated items, so "count,delete" trips the plain delete, while a
  // "trash" fault leaves the plain delete working.
  const Row rows[] = {
      {"trash fails, nothing moves", "trash", [](auto& i, auto&, auto&) { return args::trash(i); }, 1, false, false},
      {"trash moves without an answer", "trash-noreport", [](auto& i, auto&, auto&) { return args::trash(i); }, 0,
       true, false},
      {"trash moves, then fails", "trash-vanish", [](auto& i, auto&, auto&) { return args::trash(i); }, 1, true,
       false},
      {"plain delete fails", "count,delete", [](auto& i, auto&, auto&) { return args::plain_delete(i); }, 1, false,
       false},
      {"trash fault leaves the plain delete working", "trash",
       [](auto& i, auto&, auto&) { return args::plain_delete(i); }, 0, true, false},
      {"put back fails", "putback", [](auto&, auto& t, auto& b) { return args::put_back(t, b); }, 1, false, false},
      {"count fails", "count", [](auto&, auto&, auto&) { return args::count_trash(); }, 1, false, false},
      {"empty fails", "empty", [](auto&, auto&, auto&) { return args::empty_trash(); }, 1, false, false},
      {"open fails", "open", [](auto&, auto&, auto&) { return args::open_trash(); }, 1, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Home h;
    ScopedEnv fault("DRAVELLE_FAKE_FINDER_FAIL", row.fault);
    write_file(h.tmp / "item", "i");
    write_file(h.trash / "old", "o");
    fs::create_directories(h.tmp / "back");
    Output out = osa(row.request(h.tmp / "item", h.trash / "old", h.tmp / "back"));
    EXPECT_EQ(out.code, row.code) << out.err;
    // Standard error is empty exactly when the request succeeded.
    EXPECT_EQ(out.err.empty(), row.code == 0) << out.err;
    EXPECT_EQ(!out.out.empty(), row.answered) << out.out;
    EXPECT_EQ(!present(h.tmp / "item"), row.moved);
    // The old entry survives every row: the failing put back stops at its fault check before
    // moving anything.
    EXPECT_EQ(read_file(h.trash / "old"), "o");
    if (row.moved) {
      // The Trash held only "old", so a moved item lands under its own name.
      EXPECT_EQ(read_file(h.trash / "item"), "i");
    }
  }
}

TEST(Osascript, MovesAcrossFileSystems) {
  // /dev/shm is a memory file system on Linux, apart from the temporary folder.
  std::optional<TempDir> shm_home;
  {
    // TempDir is built while TMPDIR names /dev/shm, so that HOME lies on another file system than
    // the work folder.
    ScopedEnv tmpdir("TMPDIR", "/dev/shm");
    shm_home.emplace();
  }
  TempDir work;
  struct stat a{}, b{};
  // Different st_dev values mean different file systems; on one file system renameat2 would
  // succeed and the copy path would never run.
  if (::stat(shm_home->path().c_str(), &a) != 0 || ::stat(work.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system here";
  ScopedEnv home("HOME", shm_home->path().string());
  ScopedEnv no_fault("DRAVELLE_FAKE_FINDER_FAIL", std::nullopt);
  write_file(work / "proj/build/a.bin", "abc");
  // A relative link, which the copy must keep as a link with the same target.
  fs::create_symlink("a.bin", work / "proj/build/link");

  Output out = osa(args::trash(work / "proj/build"));
  ASSERT_EQ(out.code, 0) << out.err;
  const fs::path landed = shm_home->path() / ".Trash/build";
  EXPECT_EQ(out.out, landed.string() + "/\n");
  EXPECT_FALSE(present(work / "proj/build"));
  EXPECT_EQ(read_file(landed / "a.bin"), "abc");
  // copy_symlinks copies the link itself rather than the file it leads to.
  EXPECT_EQ(fs::read_symlink(landed / "link"), "a.bin");

  // The put back crosses file systems the other way, again by copy and removal.
  Output back = osa(args::put_back(landed, work / "proj"));
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(read_file(work / "proj/build/a.bin"), "abc");
  EXPECT_EQ(fs::read_symlink(work / "proj/build/link"), "a.bin");
  EXPECT_FALSE(present(landed));
}

}  // namespace
