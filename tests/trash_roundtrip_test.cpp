// Scan, clean through Finder (the osascript stand-in), undo and the Trash self-test, on a real home folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clean.h"
#include "fixture_home.h"
#include "mactrash.h"
#include "paths.h"
#include "rules.h"
#include "scan.h"
#include "testkit.h"
#include "undo.h"

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using testkit::FixtureHome;
using testkit::present;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::tree_contents;
using testkit::write_file;


// The stand-in Finder on PATH, acting on the fixture's home folder.
struct FinderHome {
  // Members are initialised in declaration order, so `fx` must come before `home`, and `home`
  // before `trash` and `home_env`, which all read from the member above them.
  FixtureHome fx;
  fs::path home = fx.home();
  fs::path trash = home / ".Trash";
  ScopedEnv path_env{"PATH", testkit::path_with_standins()};
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};
  ScopedEnv log_env{"DRAVELLE_FAKE_FINDER_LOG", std::nullopt};
  std::vector<Rule> rules;
  // Nothing here ever sets this flag, so scans and cleans always run to completion; it exists
  // because `scan_with` and `execute_with` need one to poll.
  std::atomic<bool> cancel{false};

  // Fills the home with the developer fixture whose cache, DerivedData, Gradle and Unity items the
  // tests expect the scan to list.
  FinderHome() {
    fx.developer();
    auto r = dravelle::rules();
    // A rule load failure is reported but does not stop the test. `rules` stays empty, so later
    // item checks fail instead of the test crashing.
    EXPECT_TRUE(r.ok()) << r.error();
    if (r) rules = *r;
  }

  Report scan() {
    auto r = scan_with(home, rules, ScanOptions{testkit::kDeveloperProjects}, [](const Progress&) {}, cancel);
    EXPECT_TRUE(r.ok()) << r.error();
    // On a failed scan this returns an empty Report, so the `has_item` assertions that follow fail
    // cleanly.
    return r ? *r : Report{};
  }

  // Cleans with the same project roots the scan used, under the global byte and item limits.
  // Progress is discarded.
  RunResult clean(const Report& report, const std::vector<std::string>& ids, const Trasher& trasher) {
    Options o;
    o.project_roots = testkit::kDeveloperProjects;
    o.max_bytes = kMaxBytes;
    o.max_items = kMaxItems;
    return execute_with(home, rules, report, ids, o, trasher, [](const ExecProgress&) {}, cancel);
  }
};

// Linear search by exact id, in the "rule|display path" form.
bool has_item(const Report& r, const std::string& id) {
  return std::any_of(r.items.begin(), r.items.end(), [&](const Item& i) { return i.id == id; });
}

// Checks that each journal entry names the exact Trash path Finder chose, that undo restores every
// tree byte for byte, and that a second undo refuses to overwrite.
TEST(TrashRoundTrip, CleanLandsExactlyWhereTheJournalSaysAndUndoRestoresIt) {
  FinderHome h;
  // Names already taken in the Trash make Finder pick other landing names.
  write_file(h.trash / "com.old.app/older", "was here before");
  write_file(h.trash / "App-abc", "an older file");

  const std::vector<std::string> ids = {
      "user-caches|~/Library/Caches/com.old.app",          // trash
      "xcode-derived-data|~/Library/Developer/Xcode/DerivedData",  // trash-children
      "gradle-caches|~/.gradle/caches",                    // trash-children
      "unity-project-library|~/Projects/Racer/Library",    // trash, inside a project folder
  };
  // The trash-children rules move what is inside the folder, not the folder itself, so the four
  // ids produce four journal entries: two whole places and the single child of each listed folder.
  const std::vector<fs::path> moved_things = {
      h.home / "Library/Caches/com.old.app", h.home / "Library/Developer/Xcode/DerivedData/App-abc",
      h.home / ".gradle/caches/modules-2", h.home / "Projects/Racer/Library"};
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& p : moved_things) before[display(p, h.home)] = tree_contents(p);
  const auto trash_before = tree_contents(h.trash);

  const Report report = h.scan();
  for (const auto& id : ids) ASSERT_TRUE(has_item(report, id)) << id;

  const RunResult run = h.clean(report, ids, mactrash::MacTrash(h.home));
  ASSERT_EQ(run.outcomes.size(), ids.size());
  for (const auto& o : run.outcomes) {
    SCOPED_TRACE(o.item_id);
    EXPECT_EQ(o.status, "moved");
    // "1 moved" for the trash-children rules as well, because each of those folders holds exactly
    // one child in this fixture.
    EXPECT_EQ(o.detail, "1 moved, 0 skipped");
    EXPECT_GT(o.bytes, 0u);
  }
  ASSERT_EQ(run.journal.size(), moved_things.size());
  std::map<std::string, std::string> landed;  // original -> trashed
  for (const auto& e : run.journal) {
    SCOPED_TRACE(e.original);
    ASSERT_TRUE(before.count(e.original));
    // Every entry must land directly in the Trash, not nested inside another item.
    EXPECT_EQ(fs::path(e.trashed).parent_path(), h.trash);
    EXPECT_FALSE(present(expand(e.original, h.home)));
    EXPECT_EQ(tree_contents(e.trashed), before[e.original]);
    landed[e.original] = e.trashed;
  }
  EXPECT_EQ(landed["~/Library/Caches/com.old.app"], (h.trash / "com.old.app 2").string());
  EXPECT_EQ(landed["~/Library/Developer/Xcode/DerivedData/App-abc"], (h.trash / "App-abc 2").string());

  const UndoResult undo = undo_entries(h.home, run.journal, h.trash, mactrash::FinderMover());
  EXPECT_TRUE(undo.failed.empty()) << undo.failed.front().first << ": " << undo.failed.front().second;
  std::vector<std::string> newest_first;
  // Undo is expected to walk the journal backwards. For example, with journal A, B, C, D,
  // `restored` must read D, C, B, A.
  for (auto it = run.journal.rbegin(); it != run.journal.rend(); ++it) newest_first.push_back(it->original);
  EXPECT_EQ(undo.restored, newest_first);
  for (const auto& [original, trashed] : landed) {
    SCOPED_TRACE(original);
    EXPECT_EQ(tree_contents(expand(original, h.home)), before[original]);
    EXPECT_FALSE(present(trashed));
  }
  EXPECT_EQ(tree_contents(h.trash), trash_before);

  // Everything is already back, so each entry must fail with the "already exists" text and leave
  // the restored tree untouched.
  const UndoResult again = undo_entries(h.home, run.journal, h.trash, mactrash::FinderMover());
  EXPECT_TRUE(again.restored.empty());
  ASSERT_EQ(again.failed.size(), run.journal.size());
  for (const auto& [original, why] : again.failed) {
    SCOPED_TRACE(original);
    EXPECT_EQ(why, "Something already exists at the original location.");
    EXPECT_EQ(tree_contents(expand(original, h.home)), before[original]);
  }
}

TEST(TrashRoundTrip, UndoAfterTheTrashWasEmptiedExplainsIt) {
  FinderHome h;
  const Report report = h.scan();
  const RunResult run = h.clean(report, {"user-caches|~/Library/Caches/com.old.app"}, mactrash::MacTrash(h.home));
  ASSERT_EQ(run.journal.size(), 1u);
  // Empties the Trash through Finder, then confirms through Finder that the count is zero before
  // undo runs.
  ASSERT_TRUE(mactrash::finder_empty_trash().ok());
  EXPECT_EQ(mactrash::finder_trash_count(), std::optional<std::uint64_t>(0));

  const UndoResult undo = undo_entries(h.home, run.journal, h.trash, mactrash::FinderMover());
  ASSERT_EQ(undo.failed.size(), 1u);
  EXPECT_EQ(undo.failed[0].second, "It is no longer in the Trash (emptied or moved).");
  // A failed undo must not create anything at the original place.
  EXPECT_FALSE(present(h.home / "Library/Caches/com.old.app"));
}

TEST(TrashRoundTrip, SelfTestThroughFinder) {
  struct Row {
    const char* label;
    const char* fault;
    std::vector<std::pair<std::string, bool>> steps;
    std::string last_note;  // "" when not checked
    bool left_in_trash;
  };
  const Row rows[] = {
      {"all four steps pass", "",
       {{"Create a throwaway folder", true},
        {"Move it to the Trash", true},
        {"Learn exactly where it landed", true},
        {"Put it back with Undo", true}},
       "restored",
       false},
      {"Finder gives no landing place", "trash-noreport",
       {{"Create a throwaway folder", true}, {"Move it to the Trash", true}, {"Learn exactly where it landed", false}},
       "Finder did not report the location, so Undo falls back to Put Back in Finder",
       true},
      {"Finder moves nothing", "trash,delete",
       {{"Create a throwaway folder", true}, {"Move it to the Trash", false}},
       "Finder could not move it to the Trash: osascript: execution error: Finder got an error: The operation can't "
       "be completed. (-10000)",
       false},
      {"put back fails", "putback",
       {{"Create a throwaway folder", true},
        {"Move it to the Trash", true},
        {"Learn exactly where it landed", true},
        {"Put it back with Undo", false}},
       "",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FinderHome h;
    ScopedEnv fault("DRAVELLE_FAKE_FINDER_FAIL", row.fault);
    const auto steps = selftest_trash(h.home, mactrash::MacTrash(h.home), mactrash::FinderMover(), h.trash);
    // Comparing sizes first checks that the self-test stopped exactly where the row expects.
    ASSERT_EQ(steps.size(), row.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].name, row.steps[i].first);
      EXPECT_EQ(steps[i].pass, row.steps[i].second) << steps[i].note;
    }
    if (!row.last_note.empty()) {
      EXPECT_EQ(steps.back().note, row.last_note);
    }
    // A passing third step carries the landing path as its note, and that path must sit directly
    // in the Trash.
    if (steps.size() >= 3 && steps[2].pass) {
      EXPECT_EQ(fs::path(steps[2].note).parent_path(), h.trash);
    }

    // Whatever happens, no `Dravelle-selftest-` folder may be left in Caches. Even when Finder
    // moves nothing, the throwaway folder is gone.
    bool in_caches = false, in_trash = false;
    for (const auto& e : fs::directory_iterator(h.home / "Library/Caches"))
      in_caches |= e.path().filename().string().starts_with("Dravelle-selftest-");
    // The Trash folder may not exist, and `directory_iterator` would throw on a missing folder.
    if (fs::is_directory(h.trash))
      for (const auto& e : fs::directory_iterator(h.trash))
        in_trash |= e.path().filename().string().starts_with("Dravelle-selftest-");
    EXPECT_FALSE(in_caches);
    EXPECT_EQ(in_trash, row.left_in_trash);
  }
}

// Records what reaches the Trash and whether it was a protected place (or
// something inside one) rather than a link standing in its own place.
class WatchingTrasher : public Trasher {
 public:
  WatchingTrasher(const Trasher& inner, std::vector<fs::path> guarded) : inner_(inner), guarded_(std::move(guarded)) {}
  Result<std::optional<fs::path>> trash(const fs::path& path) const override {
    calls.push_back(path);
    std::error_code ec;
    // A link passed in is moved as itself, so it never counts. Otherwise `weakly_canonical`
    // resolves links in the parent folders; for example `DerivedData/App-abc`, with DerivedData
    // linked to `Documents/Work`, resolves under Documents and is recorded.
    if (!fs::is_symlink(path, ec)) {
      const fs::path real = fs::weakly_canonical(path, ec);
      for (const auto& g : guarded_)
        if (at_or_below(real, g)) reached_guarded.push_back(path);
    }
    // Every call is forwarded to the wrapped trasher whatever was recorded, so the test sees what
    // the cleaner actually does.
    return inner_.trash(path);
  }
  mutable std::vector<fs::path> calls;
  mutable std::vector<fs::path> reached_guarded;

 private:
  const Trasher& inner_;
  std::vector<fs::path> guarded_;
};

TEST(TrashRoundTrip, FoldersSwappedForLinksAfterTheScanNeverTakeProtectedThingsAlong) {
  FinderHome h;
  write_file(h.home / "Documents/thesis.txt", "years of work");
  write_file(h.home / "Documents/Work/App-abc/notes.txt", "client notes");
  write_file(h.home / ".ssh/id_ed25519", "secret key");
  const auto documents = tree_contents(h.home / "Documents");
  const auto ssh = tree_contents(h.home / ".ssh");

  const Report report = h.scan();
  const std::vector<std::string> ids = {
      "user-caches|~/Library/Caches/com.old.app",
      "xcode-derived-data|~/Library/Developer/Xcode/DerivedData",
      "gradle-caches|~/.gradle/caches",
      "unity-project-library|~/Projects/Racer/Library",
  };
  for (const auto& id : ids) ASSERT_TRUE(has_item(report, id)) << id;

  // Between the scan and the clean, each chosen place (or the folder holding
  // the things to move) becomes a link to a protected place.
  const std::pair<fs::path, fs::path> swaps[] = {
      {h.home / "Library/Caches/com.old.app", h.home / "Documents"},
      {h.home / "Library/Developer/Xcode/DerivedData", h.home / "Documents/Work"},
      {h.home / ".gradle/caches/modules-2", h.home / ".ssh"},
      {h.home / "Projects/Racer/Library", h.home / "Documents"},
  };
  // Each place is replaced after the scan, so the report still describes the old folders while the
  // disk now holds links.
  for (const auto& [place, target] : swaps) {
    fs::remove_all(place);
    fs::create_symlink(target, place);
  }

  const mactrash::MacTrash finder(h.home);
  const WatchingTrasher watch(finder, {h.home / "Documents", h.home / ".ssh"});
  const RunResult run = h.clean(report, ids, watch);
  // No call may hand Finder a protected folder, or anything reached through a linked parent.
  EXPECT_TRUE(watch.reached_guarded.empty()) << watch.reached_guarded.front();
  ASSERT_EQ(run.outcomes.size(), ids.size());

  EXPECT_EQ(tree_contents(h.home / "Documents"), documents);
  EXPECT_EQ(tree_contents(h.home / ".ssh"), ssh);
  // Whatever did go to the Trash went as a link, never as what it points at.
  for (const auto& e : run.journal) {
    SCOPED_TRACE(e.original);
    EXPECT_TRUE(fs::is_symlink(e.trashed));
  }
  if (fs::is_directory(h.trash)) {
    // `recursive_directory_iterator` does not follow directory links by default, so any real file
    // or folder in the Trash shows up here and fails.
    for (const auto& e : fs::recursive_directory_iterator(h.trash)) EXPECT_TRUE(e.is_symlink()) << e.path();
  }
}

}  // namespace

namespace {

// An item of a built-in rule as a scan would list it.
Item item_of(const std::string& rule, const std::string& path) {
  // Builds an item directly, without a scan. The id uses the same "rule|path" form the tests look
  // up, and the size is a fixed 4096.
  Item it;
  it.id = rule + "|" + path;
  it.rule = rule;
  it.name = path;
  it.path = path;
  it.size_bytes = 4096;
  return it;
}

TEST(TrashRoundTrip, UndoNeverTakesAnotherItemThatLaterGotTheSameTrashName) {
  FinderHome h;
  write_file(h.home / "Library/Caches/com.acme.tool/cache.db", "the cache");
  write_file(h.home / "Library/Logs/com.acme.tool/today.log", "the logs");
  Report report;
  report.items = {item_of("user-caches", "~/Library/Caches/com.acme.tool"),
                  item_of("user-logs", "~/Library/Logs/com.acme.tool")};

  const RunResult first = h.clean(report, {report.items[0].id}, mactrash::MacTrash(h.home));
  ASSERT_EQ(first.journal.size(), 1u);
  // The Trash holds no `com.acme.tool` yet, so Finder keeps the plain name.
  ASSERT_EQ(first.journal[0].trashed, (h.trash / "com.acme.tool").string());
  ASSERT_TRUE(mactrash::finder_empty_trash().ok());

  const RunResult second = h.clean(report, {report.items[1].id}, mactrash::MacTrash(h.home));
  ASSERT_EQ(second.journal.size(), 1u);
  // After emptying, a different item (the logs) takes the freed name, so the first journal now
  // points at the wrong thing.
  ASSERT_EQ(second.journal[0].trashed, first.journal[0].trashed);  // the freed name is taken again

  const UndoResult undo = undo_entries(h.home, first.journal, h.trash, mactrash::FinderMover());
  EXPECT_TRUE(undo.restored.empty());
  ASSERT_EQ(undo.failed.size(), 1u);
  EXPECT_EQ(undo.failed[0].second, "The item in the Trash is no longer the one that was moved.");
  // Undo must refuse: nothing appears at the caches place, and the logs stay in the Trash.
  EXPECT_FALSE(present(h.home / "Library/Caches/com.acme.tool"));
  EXPECT_EQ(read_file(h.trash / "com.acme.tool/today.log"), "the logs");

  // The second cleanup's own undo still works.
  const UndoResult own = undo_entries(h.home, second.journal, h.trash, mactrash::FinderMover());
  EXPECT_EQ(own.restored, std::vector<std::string>{"~/Library/Logs/com.acme.tool"});
  EXPECT_EQ(read_file(h.home / "Library/Logs/com.acme.tool/today.log"), "the logs");
}

TEST(TrashRoundTrip, NameEndingInABlankIsJournalledAndPutBackAsItself) {
  FinderHome h;
  write_file(h.trash / "notes.txt", "the user's own trashed notes");
  write_file(h.home / "Library/Caches/notes.txt ", "a cache file");
  Report report;
  report.items = {item_of("user-caches", "~/Library/Caches/notes.txt ")};

  const RunResult run = h.clean(report, {report.items[0].id}, mactrash::MacTrash(h.home));
  ASSERT_EQ(run.journal.size(), 1u);
  EXPECT_EQ(run.journal[0].trashed, (h.trash / "notes.txt ").string());

  const UndoResult undo = undo_entries(h.home, run.journal, h.trash, mactrash::FinderMover());
  EXPECT_EQ(undo.restored, std::vector<std::string>{"~/Library/Caches/notes.txt "});
  EXPECT_EQ(read_file(h.home / "Library/Caches/notes.txt "), "a cache file");
  // The user's own `notes.txt` in the Trash stays untouched.
  EXPECT_EQ(read_file(h.trash / "notes.txt"), "the user's own trashed notes");
  // Undo must not drop the blank and create a blankless name in Caches.
  EXPECT_FALSE(present(h.home / "Library/Caches/notes.txt"));
}

}  // namespace
