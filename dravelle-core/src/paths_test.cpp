/*
 * Exercises the path helpers from paths.h with table-driven gtest cases: "~" expansion and
 * display, whole-component comparison, tree sizes in allocated blocks, the per-thread
 * refused-folder list, ages under an entry budget, Unity project discovery, rule roots and
 * protection resolution. Most tests build a real tree in a testkit TempDir and take expected sizes
 * from testkit::allocated, so no block size of the file system is hard-coded. Tests that need
 * chmod refusals run inside run_without_read_override and assert it ran. Because the refused list
 * is per thread and survives between calls, such tests call take_denied first to start from an
 * empty list.
 */
#include "paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testkit.h"

namespace dravelle {
namespace {

using testkit::TempDir;
using testkit::allocated;
using testkit::write_bytes;
using testkit::write_file;

// Wraps create_directories, so missing parents are made and an existing folder is not an error.
void mkdirs(const fs::path& p) { fs::create_directories(p); }

TEST(Paths, ExpandCases) {
  const fs::path home = "/Users/ann";
  struct Case {
    const char* text;
    const char* want;
  };
  // Only a lone "~" or a "~/" prefix is expanded; "~bob" forms, the empty text, absolute and
  // relative paths all come back as written.
  const Case cases[] = {
      {"~", "/Users/ann"},
      {"~/", "/Users/ann/"},
      {"~/Library/Caches", "/Users/ann/Library/Caches"},
      {"~//etc", "/Users/ann/etc"},  // stays under home, never the absolute "/etc"
      {"~bob", "~bob"},
      {"~bob/x", "~bob/x"},
      {"", ""},
      {"/Applications/Unity", "/Applications/Unity"},
      {"rel/x", "rel/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing native strings checks the exact spelling, so the trailing slash kept by "~/" is
    // checked as well.
    EXPECT_EQ(expand(c.text, home).native(), c.want);
  }
}

TEST(Paths, DisplayCases) {
  struct Case {
    const char* label;
    std::string path;
    std::string home;
    std::string want;
  };
  // "/Users/anna" shares home's text prefix but not a whole component, so it stays absolute; a
  // trailing slash on either side or a doubled slash still gives the "~" form.
  const std::vector<Case> cases = {
      {"home itself", "/Users/ann", "/Users/ann", "~"},
      {"home with trailing slash", "/Users/ann/", "/Users/ann", "~"},
      {"child", "/Users/ann/Library", "/Users/ann", "~/Library"},
      {"deep", "/Users/ann/a/b c/d", "/Users/ann", "~/a/b c/d"},
      {"home given with slash", "/Users/ann/x", "/Users/ann/", "~/x"},
      {"doubled slash", "/Users/ann//x", "/Users/ann", "~/x"},
      {"sibling sharing the prefix", "/Users/anna/x", "/Users/ann", "/Users/anna/x"},
      {"outside", "/Applications/Unity", "/Users/ann", "/Applications/Unity"},
      {"invalid utf-8 below home", "/Users/ann/a\xff" "b", "/Users/ann", "~/a\xEF\xBF\xBD" "b"},
      {"invalid utf-8 outside", "/tmp/\xc3", "/Users/ann", "/tmp/\xEF\xBF\xBD"},
      {"valid utf-8 kept", "/Users/ann/caf\xC3\xA9", "/Users/ann", "~/caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(display(c.path, c.home), c.want);
  }
}

TEST(Paths, AtOrBelowAndDotDotCompareWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool below;
  };
  // "." and repeated separators are ignored, a relative path is never below an absolute base, an
  // empty base matches nothing (not even an empty path), and "/" holds every absolute path.
  const Case cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true},   {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},      {"/a/b/", "/a/b", true},    {"/a//b/./c", "/a/b", true},
      {"/x/a/b", "/a/b", false},  {"a/b", "/a/b", false},     {"/", "/", true},
      {"/anything", "/", true},   {"/anything", "", false},   {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " vs " + c.base);
    EXPECT_EQ(at_or_below(c.path, c.base), c.below);
  }
  EXPECT_TRUE(has_dotdot("/a/../b"));
  EXPECT_TRUE(has_dotdot("/a/b/.."));
  // "..b" and "c.." merely contain dots; only a component that is exactly ".." counts.
  EXPECT_FALSE(has_dotdot("/a/..b/c.."));
  EXPECT_FALSE(has_dotdot("/a/./b"));
}

TEST(TreeSize, CountsAllocatedBlocksOfRegularFilesOnly) {
  TempDir t;
  const fs::path root = t / "tree";
  write_bytes(root / "one", 1);
  write_bytes(root / "a/b/c/big", 100000);
  write_bytes(root / "a/mid", 5000);
  mkdirs(root / "empty");
  // The link's target gets 1 MiB below, so following the link would show plainly in the total.
  fs::create_directory_symlink(t / "elsewhere", root / "link-to-folder");
  write_bytes(t / "elsewhere/huge", 1 << 20);
  fs::create_symlink("/nonexistent", root / "dangling");
  // A fifo is neither a regular file nor a folder, so it must add nothing.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  // The expected total counts this file twice, so a hard link is not recognised as the same data.
  fs::create_hard_link(root / "a/mid", root / "mid-again");
  // A sparse file counts what it occupies.
  {
    // Seeking 50 MiB before one byte leaves a hole; the check below shows it occupies under 1 MiB,
    // so counting by length instead of blocks would fail.
    std::ofstream f(root / "sparse", std::ios::binary);
    f.seekp(50 << 20);
    f.put('x');
  }
  // Folders, both links and the fifo add nothing; regular files add their blocks, mid twice for
  // its hard link.
  const std::uint64_t files = allocated(root / "one") + allocated(root / "a/b/c/big") +
                              2 * allocated(root / "a/mid") + allocated(root / "sparse");
  EXPECT_EQ(allocated(root / "one"), 4096u);  // one 1-byte file is one 4 KiB block here
  EXPECT_LT(allocated(root / "sparse"), 1u << 20);
  EXPECT_EQ(tree_size(root), files);

  struct Case {
    const char* label;
    fs::path path;
    std::uint64_t want;
  };
  // A regular file given directly counts its own blocks, a link given directly is not followed,
  // and a trailing slash still walks the folder.
  const std::vector<Case> cases = {
      {"a regular file itself", root / "one", 4096},
      {"a link to a large folder", root / "link-to-folder", 0},
      {"an empty folder", root / "empty", 0},
      {"a dangling link", root / "dangling", 0},
      {"a fifo", root / "fifo", 0},
      {"a missing path", root / "missing", 0},
      {"a trailing slash", fs::path((root / "a").string() + "/"), allocated(root / "a/mid") + allocated(root / "a/b/c/big")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tree_size(c.path), c.want);
  }
  // Missing paths, dangling links and fifos are not refusals, so the list stays empty.
  EXPECT_TRUE(take_denied("/").empty());
}

TEST(TreeSize, WideAndDeepTreesSumExactly) {
  TempDir t;
  // More entries than fit one directory read batch, and folders nested deep.
  std::uint64_t want = 0;
  // 3000 long names exceed one directory read batch; every seventh file is 9000 bytes, so
  // multi-block and single-block files mix.
  for (int i = 0; i < 3000; ++i) {
    fs::path f = t / "wide" / ("file-with-a-rather-long-name-to-fill-batches-" + std::to_string(i));
    write_bytes(f, i % 7 == 0 ? 9000 : 10);
    want += allocated(f);
  }
  fs::path deep = t / "wide";
  // Sixty nested folders d0/d1/... each hold a 3-byte file; the exact sum shows no entry is lost
  // to width or depth.
  for (int i = 0; i < 60; ++i) {
    deep /= "d" + std::to_string(i);
    write_bytes(deep / "f", 3);
    want += allocated(deep / "f");
  }
  EXPECT_EQ(tree_size(t / "wide"), want);
}

TEST(TreeSize, CancelSetBeforehandReturnsZeroWithoutLooking) {
  TempDir t;
  write_bytes(t / "d/f", 10000);
  mkdirs(t / "d/closed");
  ::chmod((t / "d/closed").c_str(), 0);
  // The flag is already set, so no walk should begin.
  std::atomic<bool> cancel{true};
  // The body may not run; asserting `ran` afterwards makes that a failure rather than a silent
  // pass.
  bool ran = testkit::run_without_read_override([&] {
    take_denied("/");
    EXPECT_EQ(tree_size_c(t / "d", cancel), 0u);
    // Even a closed folder is not looked at, so nothing is noted.
    EXPECT_EQ(tree_size_c(t / "d/closed", cancel), 0u);
    EXPECT_TRUE(take_denied("/").empty());
  });
  ASSERT_TRUE(ran);
  // With the flag cleared the same tree counts bytes, showing the zeros came from the flag.
  cancel = false;
  EXPECT_GT(tree_size_c(t / "d", cancel), 0u);
}

TEST(TreeSize, RefusedFoldersCountZeroAndAreNotedOnce) {
  TempDir t;
  const fs::path home = t.path();
  write_bytes(t / "p/open/f", 5000);
  write_bytes(t / "p/closed/secret", 5000);
  ::chmod((t / "p/closed").c_str(), 0);
  // A folder that may be listed but not searched: every entry's own status is
  // refused, including the link and the inner folder.
  write_bytes(t / "p/listonly/file", 5000);
  fs::create_symlink("/", t / "p/listonly/link");
  mkdirs(t / "p/listonly/sub");
  ::chmod((t / "p/listonly").c_str(), 0444);
  // Only a link inside a list-only folder: its refusal is noted too.
  fs::create_directories(t / "p/linkonly");
  fs::create_symlink("/", t / "p/linkonly/l");
  ::chmod((t / "p/linkonly").c_str(), 0444);

  // Only the readable file's blocks count; everything under the closed and list-only folders adds
  // zero.
  const std::uint64_t open = allocated(t / "p/open/f");
  bool ran = testkit::run_without_read_override([&] {
    take_denied(home);
    EXPECT_EQ(tree_size(t / "p"), open);
    // The second walk meets the same refusals, yet the list keeps each path once.
    EXPECT_EQ(tree_size(t / "p"), open);  // met twice, noted once
    EXPECT_EQ(tree_size(t / "p/closed"), 0u);
    EXPECT_EQ(tree_size(t / "p/closed/secret"), 0u);  // the path's own status is refused
    auto denied = take_denied(home);
    ASSERT_FALSE(denied.empty());
    EXPECT_EQ(denied.back(), "~/p/closed/secret");  // noted last, as met
    // The others come in listing order; compare them as a set.
    std::sort(denied.begin(), denied.end());
    // The refused entries themselves are listed; the list-only folders are not, because listing
    // them succeeded.
    EXPECT_EQ(denied, (std::vector<std::string>{"~/p/closed", "~/p/closed/secret", "~/p/linkonly/l",
                                                "~/p/listonly/file", "~/p/listonly/link", "~/p/listonly/sub"}));
    EXPECT_TRUE(take_denied(home).empty());  // taking empties the list
  });
  ASSERT_TRUE(ran);
}

TEST(TreeSize, MissingAndOtherFailuresAreNotNoted) {
  TempDir t;
  write_file(t / "file", "x");
  bool ran = testkit::run_without_read_override([&] {
    take_denied("/");
    EXPECT_EQ(tree_size(t / "missing"), 0u);
    // A path below a regular file fails with something other than a refusal, so it is not noted
    // either.
    EXPECT_EQ(tree_size(t / "file/below-a-file"), 0u);
    EXPECT_TRUE(take_denied("/").empty());
  });
  ASSERT_TRUE(ran);
}

TEST(Denied, KeepsFirstSixtyDistinctPathsPerThread) {
  TempDir t;
  // 65 closed folders, five more than the list keeps.
  for (int i = 0; i < 65; ++i) {
    mkdirs(t / "many" / ("c" + std::to_string(i)));
    ::chmod((t / "many" / ("c" + std::to_string(i))).c_str(), 0);
  }
  bool ran = testkit::run_without_read_override([&] {
    take_denied("/");
    EXPECT_EQ(tree_size(t / "many"), 0u);
    auto denied = take_denied(t.path());
    EXPECT_EQ(denied.size(), 60u);
    // rfind with position 0 is a prefix test.
    for (const auto& d : denied) EXPECT_EQ(d.rfind("~/many/c", 0), 0u) << d;
  });
  ASSERT_TRUE(ran);

  take_denied("/");
  note_denied("/a/b");
  // The same path in another spelling is not added again.
  note_denied("/a//b/");  // the same path, written differently
  note_denied("/a/b/c");
  // Another thread's notes land in its own list, so this thread's three stay untouched.
  std::thread other([] {
    note_denied("/other");
    // "/other" is not below "/home", so it is shown whole.
    EXPECT_EQ(take_denied("/home"), (std::vector<std::string>{"/other"}));
  });
  other.join();
  // Shown relative to "/a"; the duplicate spelling was dropped.
  EXPECT_EQ(take_denied("/a"), (std::vector<std::string>{"~/b", "~/b/c"}));
  // Of 70 distinct notes the first 60 are kept in order; later ones are dropped, not the earliest
  // evicted.
  for (int i = 0; i < 70; ++i) note_denied("/n/" + std::to_string(i));
  auto kept = take_denied("/home");
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept.front(), "/n/0");
  EXPECT_EQ(kept.back(), "/n/59");
}

TEST(Ages, AgeDaysCases) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    const char* label;
    std::optional<FileTime> t;
    std::uint64_t want;
  };
  // Ages floor whole days of 86400 s and count nanoseconds: 86400 s less 500 ns gives 0, 100 days
  // plus 3600 s gives 100, and 1 ns ahead gives 0.
  const std::vector<Case> cases = {
      {"no time", std::nullopt, 0},
      {"now", FileTime{now, 0}, 0},
      {"ahead", FileTime{now + 5 * 86400, 0}, 0},
      {"a fraction ahead", FileTime{now, 1}, 0},
      {"one second short of a day", FileTime{now - 86399, 0}, 0},
      {"exactly a day", FileTime{now - 86400, 0}, 1},
      {"a day less a fraction", FileTime{now - 86400, 500}, 0},
      {"100 days and a bit", FileTime{now - 100 * 86400 - 3600, 0}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(age_days(c.t, now), c.want);
  }
}

TEST(Ages, NewestInsideWinsOverTheFolderItself) {
  TempDir t;
  write_file(t / "old/file", "x");
  testkit::set_mtime_days_ago(t / "old/file", 100);
  // The folder is touched today, yet its age is 100: once entries inside are looked at, the
  // folder's own time is not used.
  testkit::set_mtime_days_ago(t / "old", 0);
  EXPECT_EQ(age_days_of(t / "old"), 100u);

  mkdirs(t / "empty");
  testkit::set_mtime_days_ago(t / "empty", 12);
  // An empty folder has nothing inside, so its own time gives 12 days.
  EXPECT_EQ(age_days_of(t / "empty"), 12u);
  EXPECT_EQ(age_days_of(t / "missing"), 0u);

  // A link gives its own time, not its target's.
  write_file(t / "target", "x");
  testkit::set_mtime_days_ago(t / "target", 1);
  fs::create_symlink(t / "target", t / "link");
  testkit::set_mtime_days_ago(t / "link", 40);
  // The link's own time counts (40 days), not its target's (1 day).
  EXPECT_EQ(age_days_of(t / "link"), 40u);

  // Newest wins across nesting.
  write_file(t / "mix/a/old", "x");
  write_file(t / "mix/b/new", "x");
  testkit::set_mtime_days_ago(t / "mix/a/old", 300);
  testkit::set_mtime_days_ago(t / "mix/b/new", 20);
  testkit::set_mtime_days_ago(t / "mix/a", 0);
  testkit::set_mtime_days_ago(t / "mix/b", 0);
  testkit::set_mtime_days_ago(t / "mix", 0);
  // Folder times at every level are passed over, and the newer file (20 days) beats the older
  // (300).
  EXPECT_EQ(age_days_of(t / "mix"), 20u);
}

TEST(Ages, BudgetLimitsEntriesLookedAt) {
  TempDir t;
  // root holds one folder "a" holding three files; every entry costs 1.
  for (const char* n : {"f1", "f2", "f3"}) {
    write_file(t / "root/a" / n, "x");
    testkit::set_mtime_epoch(t / "root/a" / n, 1000);
  }
  testkit::set_mtime_epoch(t / "root/a", 5000);
  testkit::set_mtime_epoch(t / "root", 9000);
  struct Case {
    std::uint32_t budget;
    std::int64_t want;
    std::uint32_t left;
  };
  // With budget 0 only root's own time is read, and root costs nothing; at 1, "a" uses the budget
  // and gives its own 5000; at 2 a file inside replaces "a"'s newer 5000; four entries exhaust 4,
  // and 10 returns 6 unused.
  const Case cases[] = {
      {0, 9000, 0},   // the folder's own time
      {1, 5000, 0},   // "a" taken, nothing left to look inside it
      {2, 1000, 0},   // one file inside "a"
      {4, 1000, 0},   // everything
      {10, 1000, 6},  // the rest stays with the caller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    std::uint32_t budget = c.budget;
    auto got = newest_mtime(t / "root", budget);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sec, c.want);
    EXPECT_EQ(budget, c.left);
  }
  std::uint32_t budget = 5;
  // A missing path gives none and leaves the budget untouched.
  EXPECT_FALSE(newest_mtime(t / "missing", budget));
  EXPECT_EQ(budget, 5u);
}

TEST(Ages, UnlistableFolderGivesItsOwnTime) {
  TempDir t;
  write_file(t / "closed/f", "x");
  testkit::set_mtime_days_ago(t / "closed/f", 3);
  testkit::set_mtime_days_ago(t / "closed", 50);
  ::chmod((t / "closed").c_str(), 0);
  // The folder cannot be listed, so its own 50 days stand instead of the file's 3.
  bool ran = testkit::run_without_read_override([&] { EXPECT_EQ(age_days_of(t / "closed"), 50u); });
  ASSERT_TRUE(ran);
}

// A Unity project: a folder with ProjectSettings/ProjectVersion.txt.
void make_project(const fs::path& p) { write_file(p / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 1"); }

// A project-child rule over `paths` with the projects under ~/p: its roots are
// `want`, and so are the places it lifts the protected table for.
void expect_project_child_roots(const fs::path& home, const std::vector<std::string>& paths,
                                const std::vector<fs::path>& want) {
  // Checks that a project-child rule's roots and extra are the same list.
  Rule r;
  r.match = "project-child";
  r.paths = paths;
  const auto rr = rule_roots(r, home, {"~/p"});
  EXPECT_EQ(rr.roots, want);
  EXPECT_EQ(rr.extra, want);
}

TEST(UnityProjects, FoundWithinDepthAndOutsideSkippedPlaces) {
  TempDir t;
  const fs::path home = t / "home";
  const fs::path work = home / "work";
  // A project folder that is itself a project is found.
  make_project(work / "Top");                    // the folder itself is looked at too
  make_project(home / "dev/a/b/c/Deep4");         // four levels below "dev"
  make_project(home / "dev/a/b/c/d/TooDeep");     // five levels below
  make_project(home / "dev/node_modules/InNode");
  make_project(home / "dev/.hidden/InHidden");
  make_project(home / "dev/Library/InLibrary");
  make_project(t / "outside/ViaLink");
  fs::create_directory_symlink(t / "outside", home / "dev/link");
  make_project(home / "dev/Game");
  // Neither the link, the skipped names nor anything inside Game is searched.
  make_project(home / "dev/Game/Nested");        // nothing inside a project is searched
  make_project(home / "dev/B Game");
  // A project whose version file is a link to a regular file counts.
  mkdirs(home / "dev/Linked/ProjectSettings");
  write_file(t / "version.txt", "x");
  fs::create_symlink(t / "version.txt", home / "dev/Linked/ProjectSettings/ProjectVersion.txt");
  // A folder as the version file does not.
  mkdirs(home / "dev/NotAProject/ProjectSettings/ProjectVersion.txt");

  // Repeated and nested project folders yield each project once; a missing one is passed over.
  auto found = discover_unity_projects(home, {"~/dev", "~/dev", "~/dev/Game", "~/missing", "~/work/Top"});
  std::vector<std::string> got;
  // Results are canonical, so they are made relative to canonical(home).
  for (const auto& p : found) got.push_back(p.lexically_relative(fs::canonical(home)).string());
  // Bytewise order puts "dev/B Game" before "dev/Game" ('B' precedes 'G') and uppercase names
  // before "dev/a/...".
  EXPECT_EQ(got, (std::vector<std::string>{"dev/B Game", "dev/Game", "dev/Linked", "dev/a/b/c/Deep4", "work/Top"}));
}

TEST(UnityProjects, ProjectFolderReachedThroughALinkIsResolved) {
  TempDir t;
  make_project(t / "real/Proj");
  fs::create_directory_symlink(t / "real", t / "alias");
  // A full path, not a "~/" form, and home need not exist; the link leads to the canonical real
  // folder.
  auto found = discover_unity_projects(t / "home", {(t / "alias").string()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], fs::canonical(t / "real/Proj"));
}

TEST(RuleRoots, ProjectChildRootsAreCanonicalSubFolders) {
  TempDir t;
  const fs::path home = t / "home";
  make_project(home / "p/A");
  mkdirs(home / "p/A/Library");
  // Only projects where the named sub-folder exists contribute a root.
  make_project(home / "p/B");  // no Library: left out
  make_project(home / "p/C");
  mkdirs(home / "p/C/Temp");
  mkdirs(home / "p/C/Library");
  const fs::path canon = fs::canonical(home);

  struct Case {
    const char* label;
    std::vector<std::string> paths;
    std::vector<fs::path> want;
  };
  // No paths, a pattern with no name, or a form other than "<project>/" all fall back to Library.
  const std::vector<Case> cases = {
      {"pattern", {"<project>/Library"}, {canon / "p/A/Library", canon / "p/C/Library"}},
      {"other sub-folder", {"<project>/Temp"}, {canon / "p/C/Temp"}},
      {"no paths", {}, {canon / "p/A/Library", canon / "p/C/Library"}},
      {"pattern without a name", {"<project>/"}, {canon / "p/A/Library", canon / "p/C/Library"}},
      {"another form", {"~/p/*/Temp"}, {canon / "p/A/Library", canon / "p/C/Library"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_project_child_roots(home, c.paths, c.want);
  }
}

// A project's sub-folder that is a link must never hand its target to the
// rule as a root: roots become `extra`, which lifts the protected places.
TEST(RuleRoots, ProjectChildSubFolderReachedThroughALinkIsLeftOut) {
  TempDir t;
  const fs::path home = t / "home";
  mkdirs(home / "Documents/Notes");
  mkdirs(home / "Documents/Cache");
  make_project(home / "p/Linked");
  // Linked's Library points outside the project, so Linked is left out.
  fs::create_directory_symlink(home / "Documents", home / "p/Linked/Library");
  make_project(home / "p/Real");
  mkdirs(home / "p/Real/Library/Cache");
  make_project(home / "p/Nested");
  mkdirs(home / "p/Nested/Data");
  // Nested's Data is real but Data/Cache is a link, so that project gives nothing.
  fs::create_directory_symlink(home / "Documents", home / "p/Nested/Data/Cache");
  make_project(home / "p/Midway");
  // Midway and Linked reach Library/Notes only through a link; Real lacks Notes, hence no roots.
  fs::create_directory_symlink(home / "Documents", home / "p/Midway/Library");  // Library/Notes through it
  const fs::path canon = fs::canonical(home);

  struct Case {
    const char* label;
    std::string path;
    std::vector<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"sub-folder itself a link", "<project>/Library", {canon / "p/Real/Library"}},
      {"last step a link", "<project>/Data/Cache", {}},
      {"a step on the way a link", "<project>/Library/Notes", {}},
      {"no link on the way", "<project>/Library/Cache", {canon / "p/Real/Library/Cache"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_project_child_roots(home, {c.path}, c.want);
  }
}

TEST(RuleRoots, OtherRulesExpandAndResolveTheirPaths) {
  TempDir t;
  const fs::path home = t / "home";
  mkdirs(home / "real/Caches");
  fs::create_directory_symlink(home / "real", home / "Library");
  Rule r;
  r.match = "children";
  // Existing paths are resolved through links, missing ones kept as expanded text, and order
  // follows the list.
  r.paths = {"~/Library/Caches", "~/nothing/here", "/definitely/missing", "~"};
  auto rr = rule_roots(r, home, {"~"});
  EXPECT_EQ(rr.roots, (std::vector<fs::path>{fs::canonical(home / "real/Caches"), home / "nothing/here",
                                              "/definitely/missing", fs::canonical(home)}));
  // Rules other than project-child lift the protected table nowhere.
  EXPECT_TRUE(rr.extra.empty());
}

TEST(Resolve, LinksResolveToTheirParentJoinedWithTheirName) {
  TempDir t;
  write_file(t / "real/file", "x");
  fs::create_directory_symlink(t / "real", t / "alias");
  fs::create_symlink(t / "real/file", t / "real/link");
  fs::create_symlink("/nowhere", t / "real/dangling");
  const fs::path real = fs::canonical(t / "real");
  struct Case {
    const char* label;
    fs::path in;
    std::optional<fs::path> want;
  };
  // A missing path that is not a link gives none, while a dangling link still resolves through its
  // parent; ".." is removed by canonicalisation.
  const std::vector<Case> cases = {
      {"file through a linked parent", t / "alias/file", real / "file"},
      {"link is judged as itself", t / "alias/link", real / "link"},
      {"dangling link", t / "alias/dangling", real / "dangling"},
      {"the linked folder itself", t / "alias", fs::canonical(t.path()) / "alias"},
      {"dot dot", t / "real/../real/file", real / "file"},
      {"missing", t / "real/missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resolve_for_protection(c.in), c.want);
  }
}

}  // namespace
}  // namespace dravelle
