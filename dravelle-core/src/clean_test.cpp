/*
 * Drives execute_with against a real temporary home folder. The Fixture holds the rules, a report
 * built with add(), options at the application's caps, and a FakeTrasher whose landing folder sits
 * beside the home; it collects every progress callback. Table tests cover each item outcome, the
 * caps and the Trasher's results. Further tests turn folders and items into links after the scan
 * or during the move. In each case only the chosen things reach the Trasher, and files outside the
 * rule's roots or in protected places keep their content.
 */
#include "clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "paths.h"
#include "testkit.h"
#include "trash_fakes.h"

namespace dravelle {
namespace {

namespace fs = std::filesystem;
using testkit::FakeTrasher;
using testkit::write_bytes;
using testkit::write_file;

// pack and name are filled because a Rule carries them; the run itself only reads id, paths,
// match, verdict and action.
Rule make_rule(std::string id, std::vector<std::string> paths, std::string match, std::string verdict,
               std::string action) {
  Rule r;
  r.id = std::move(id);
  r.pack = "test";
  r.name = r.id + " rule";
  r.paths = std::move(paths);
  r.match = std::move(match);
  r.verdict = std::move(verdict);
  r.action = std::move(action);
  return r;
}

// Each rule drives one branch. rootless has no paths, so nothing lies within its roots. wide's
// root is the home itself, so only protection can refuse its items. bin takes the empty-trash
// path, and tool an action the run leaves to a guided step.
std::vector<Rule> test_rules() {
  return {
      make_rule("free", {"~/free"}, "children", "safe-stale", "trash"),
      make_rule("kids", {"~/kids"}, "directory", "safe-rebuilds", "trash-children"),
      make_rule("kept", {"~/kept"}, "children", "keep", "trash"),
      make_rule("blocked", {"~/blocked"}, "children", "blocked", "trash"),
      make_rule("unknown", {"~/unk"}, "ai-unknown", "review", "trash"),
      make_rule("tool", {"~/tool"}, "directory", "review", "tool-command"),
      make_rule("bin", {"~/bin"}, "children", "review", "empty-trash"),
      make_rule("docs", {"~/Documents/cache"}, "children", "safe-stale", "trash"),
      make_rule("rootless", {}, "children", "review", "trash"),
      make_rule("wide", {"~"}, "children", "review", "trash"),
  };
}

// A home folder inside a temp folder, so that "outside the home" and the
// fake Trash can sit next to it.
struct Fixture {
  testkit::TempDir tmp;
  fs::path home = tmp / "home";
  std::vector<Rule> rules = test_rules();
  Report report;
  // Starts from the application's caps, so only the cap test meets them; every other test stays
  // far below.
  Options options = [] {
    Options o;
    o.max_bytes = kMaxBytes;
    o.max_items = kMaxItems;
    return o;
  }();
  // The landing folder tmp/bin lies outside the home; the tests read its names, such as "a.1" and
  // "b.2" for the first and second move.
  FakeTrasher trasher{tmp / "bin"};
  std::vector<ExecProgress> progress;
  std::atomic<bool> cancel{false};

  Fixture() { fs::create_directories(home); }

  // An item as the scan lists it; `path` in "~/" form or absolute. Its size is
  // the scan's figure, which a plain move journals without measuring again.
  std::string add(const std::string& rule, const std::string& path, std::uint64_t size = 1000) {
    Item it;
    it.id = rule + "|" + path;
    it.rule = rule;
    it.name = "name of " + path;
    it.path = path;
    it.size_bytes = size;
    report.items.push_back(it);
    return it.id;
  }

  RunResult run(const std::vector<std::string>& ids, const Trasher& t) {
    return execute_with(home, rules, report, ids, options, t, [&](const ExecProgress& p) { progress.push_back(p); },
                        cancel);
  }
  RunResult run(const std::vector<std::string>& ids) { return run(ids, trasher); }

  // symlink_status, so a dangling link still counts as existing; only a removal or a move makes
  // this false.
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return fs::symlink_status(home / rel, ec).type() != fs::file_type::not_found;
  }
};

TEST(Clean, ItemOutcomeTable) {
  struct Row {
    const char* label;
    std::string rule;
    std::string path;  // the item's path as the report shows it
    std::vector<std::string> files;  // created below the home folder first
    bool yes = false;
    bool dry = false;
    bool confirm_empty = false;
    std::string status;
    std::string detail;
    std::uint64_t bytes = 0;
    std::size_t trashed = 0;  // calls that reach the Trasher
  };
  // Each row starts from a fresh fixture. Default sizes are 1000, so a moved whole item reports
  // 1000 bytes, and every refusal, skip, dry run and emptying reports 0.
  const std::vector<Row> rows = {
      {"plain trash item", "free", "~/free/a", {"free/a/f"}, false, false, false, "moved", "1 moved, 0 skipped", 1000, 1},
      {"vanished since the scan", "free", "~/free/gone", {"free/a/f"}, false, false, false, "skipped",
       "no longer exists", 0, 0},
      {"rule no longer known", "nosuch", "~/free/a", {"free/a/f"}, false, false, false, "refused", "no rule", 0, 0},
      {"unknown folder without yes", "unknown", "~/unk/big", {"unk/big/f"}, false, false, false, "refused",
       "unknown folders need your explicit yes for each one", 0, 0},
      {"unknown folder with yes", "unknown", "~/unk/big", {"unk/big/f"}, true, false, false, "moved",
       "1 moved, 0 skipped", 1000, 1},
      {"unknown rule's own folder", "unknown", "~/unk", {"unk/big/f"}, true, false, false, "refused",
       "that is the rule's own folder, not an item in it", 0, 0},
      {"kept without yes", "kept", "~/kept/x", {"kept/x/f"}, false, false, false, "refused",
       "kept item needs an explicit yes", 0, 0},
      {"kept with yes", "kept", "~/kept/x", {"kept/x/f"}, true, false, false, "moved", "1 moved, 0 skipped", 1000, 1},
      {"blocked even with yes", "blocked", "~/blocked/x", {"blocked/x/f"}, true, false, false, "refused",
       "kept item needs an explicit yes", 0, 0},
      {"outside the rule's root", "free", "~/elsewhere/x", {"elsewhere/x/f", "free/a"}, false, false, false,
       "refused", "outside the rule's root", 0, 0},
      {"dot-dot out of the root", "free", "~/free/../elsewhere/x", {"elsewhere/x/f", "free/a"}, false, false, false,
       "refused", "outside the rule's root", 0, 0},
      {"rule without roots", "rootless", "~/free/a", {"free/a/f"}, false, false, false, "refused",
       "outside the rule's root", 0, 0},
      {"inside a protected place", "docs", "~/Documents/cache/x", {"Documents/cache/x/f"}, false, false, false,
       "refused", "protected: ~/Documents", 0, 0},
      {"holds a git repository", "free", "~/free/repo", {"free/repo/.git/HEAD"}, false, false, false, "refused",
       "contains a git repository", 0, 0},
      {"the home folder itself", "wide", "~", {"free/a/f"}, false, false, false, "refused", "the home folder itself",
       0, 0},
      {"guided action", "tool", "~/tool", {"tool/f"}, false, false, false, "needs-tool",
       "action 'tool-command' is run by a guided step, not here", 0, 0},
      {"empty-trash without confirm", "bin", "~/bin/old", {"bin/old/f"}, false, false, false, "refused",
       "Empty Trash needs a confirm", 0, 0},
      {"empty-trash dry run", "bin", "~/bin/old", {"bin/old/f"}, false, true, true, "would-empty", "", 0, 0},
      {"empty-trash confirmed", "bin", "~/bin/old", {"bin/old/f"}, false, false, true, "emptied", "~/bin/old", 0, 0},
      {"dry run", "free", "~/free/a", {"free/a/f"}, false, true, false, "would-move", "1 moved, 0 skipped", 0, 0},
      {"dry run still refuses protected", "docs", "~/Documents/cache/x", {"Documents/cache/x/f"}, false, true, false,
       "refused", "protected: ~/Documents", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    for (const auto& f : row.files) write_file(fx.home / f, "data");
    const std::string id = fx.add(row.rule, row.path);
    // The yes names only this row's item id, as the run requires.
    if (row.yes) fx.options.explicit_yes = {id};
    fx.options.dry_run = row.dry;
    fx.options.confirm_empty_trash = row.confirm_empty;

    const RunResult r = fx.run({id});
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].item_id, id);
    EXPECT_EQ(r.outcomes[0].status, row.status);
    EXPECT_EQ(r.outcomes[0].detail, row.detail);
    EXPECT_EQ(r.outcomes[0].bytes, row.bytes);
    EXPECT_EQ(r.bytes_moved, row.status == "moved" ? row.bytes : 0u);
    // The Trasher's call count and the journal length must agree: every call that is counted as
    // moved is journalled.
    EXPECT_EQ(fx.trasher.calls.size(), row.trashed);
    EXPECT_EQ(r.journal.size(), row.trashed);
    EXPECT_FALSE(r.refused_all.has_value());
    // Every row reports exactly one progress event, even for refusals, because a single known id
    // is chosen.
    ASSERT_EQ(fx.progress.size(), 1u);
    EXPECT_EQ(fx.progress[0].status, row.status);

    // Only a real move or a confirmed emptying takes the thing away.
    const bool gone = row.trashed > 0 || row.status == "emptied";
    for (const auto& f : row.files) {
      // A file lies inside the item when its "~/" form starts with the item path plus "/":
      // "free/a/f" gives "~/free/a/f", which starts with "~/free/a/". Files elsewhere must survive
      // every row.
      const bool under_item = ("~/" + f).starts_with(row.path + "/");
      EXPECT_EQ(fx.exists(f), !(gone && under_item)) << f;
    }
  }
}

TEST(Clean, UnknownIdsComeFirstAndProgressCountsTheWorkList) {
  Fixture fx;
  write_file(fx.home / "free/a/f", "a");
  write_file(fx.home / "free/b/f", "b");
  const std::string a = fx.add("free", "~/free/a");
  const std::string b = fx.add("free", "~/free/b");

  // "x" is chosen between a and b but its outcome comes first, since unknown ids are refused
  // before any item runs.
  const RunResult r = fx.run({a, "x", b});
  ASSERT_EQ(r.outcomes.size(), 3u);
  EXPECT_EQ(r.outcomes[0].item_id, "x");
  EXPECT_EQ(r.outcomes[0].status, "refused");
  EXPECT_EQ(r.outcomes[0].detail, "unknown item id");
  EXPECT_EQ(r.outcomes[1].item_id, a);
  EXPECT_EQ(r.outcomes[2].item_id, b);
  // 2000 is two moves at the default report size of 1000 each.
  EXPECT_EQ(r.bytes_moved, 2000u);

  // total is 2, not 3: progress counts only the known items.
  ASSERT_EQ(fx.progress.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fx.progress[i].done, i + 1);
    EXPECT_EQ(fx.progress[i].total, 2u);
    EXPECT_EQ(fx.progress[i].status, "moved");
  }
  EXPECT_EQ(fx.progress[0].item_id, a);
  EXPECT_EQ(fx.progress[0].name, "name of ~/free/a");
  EXPECT_EQ(fx.progress[1].item_id, b);

  // The journal follows the moves, each with its landing place and the report's size.
  ASSERT_EQ(r.journal.size(), 2u);
  EXPECT_EQ(r.journal[0].original, "~/free/a");
  EXPECT_EQ(r.journal[0].item_id, a);
  EXPECT_EQ(r.journal[0].trashed, (fx.tmp / "bin/a.1").string());
  EXPECT_EQ(r.journal[0].bytes, 1000u);
  EXPECT_EQ(r.journal[1].original, "~/free/b");
  EXPECT_TRUE(fs::exists(fx.tmp / "bin/b.2/f"));
}

// Both an empty choice and a choice of unknown ids only stop before the cap check and call neither
// the progress nor the Trasher.
TEST(Clean, NoWorkMeansNoProgressAndNoMoves) {
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"x", "y"}}) {
    SCOPED_TRACE(ids.size());
    Fixture fx;
    write_file(fx.home / "free/a/f", "a");
    fx.add("free", "~/free/a");
    const RunResult r = fx.run(ids);
    ASSERT_EQ(r.outcomes.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(r.outcomes[i].item_id, ids[i]);
      EXPECT_EQ(r.outcomes[i].detail, "unknown item id");
    }
    EXPECT_TRUE(r.journal.empty());
    EXPECT_FALSE(r.refused_all.has_value());
    EXPECT_EQ(r.bytes_moved, 0u);
    EXPECT_TRUE(fx.progress.empty());
    EXPECT_TRUE(fx.trasher.calls.empty());
  }
}

TEST(Clean, SafetyCapsStopTheWholeRunOnlyWhenExceeded) {
  struct Row {
    const char* label;
    std::vector<std::uint64_t> sizes;  // one item each, all chosen
    bool first_twice = false;          // the first id chosen a second time
    std::uint64_t max_bytes;
    std::uint64_t max_items;
    bool confirm_large;
    bool refused;
  };
  // Byte rows: cap-10 plus 10 equals the cap and passes, while plus 11 is one over. A twice-chosen
  // 10 gives 10+5+10=25: over a cap of 24, within one of 25. UINT64_MAX plus 2 saturates instead
  // of wrapping to 1.
  const std::vector<Row> rows = {
      {"bytes exactly at the cap", {kMaxBytes - 10, 10}, false, kMaxBytes, kMaxItems, false, false},
      {"one byte over the cap", {kMaxBytes - 10, 11}, false, kMaxBytes, kMaxItems, false, true},
      {"one byte over, confirmed", {kMaxBytes - 10, 11}, false, kMaxBytes, kMaxItems, true, false},
      {"items exactly at the cap", {1, 1, 1}, false, kMaxBytes, 3, false, false},
      {"one item over the cap", {1, 1, 1}, false, kMaxBytes, 2, false, true},
      {"one item over, confirmed", {1, 1, 1}, false, kMaxBytes, 2, true, false},
      {"a twice-chosen item counts twice", {10, 5}, true, 24, kMaxItems, false, true},
      {"a twice-chosen item within the cap", {10, 5}, true, 25, kMaxItems, false, false},
      {"sizes that would wrap around", {UINT64_MAX, 2}, false, kMaxBytes, kMaxItems, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    // "nope" leads every run, so even a refused run must still carry its unknown-id outcome.
    std::vector<std::string> ids{"nope"};
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      const std::string rel = "free/i" + std::to_string(i);
      write_file(fx.home / rel / "f", "x");
      ids.push_back(fx.add("free", "~/" + rel, row.sizes[i]));
    }
    // Appends the first item's id again, so it is counted twice toward the caps.
    if (row.first_twice) ids.push_back(ids[1]);
    fx.options.max_bytes = row.max_bytes;
    fx.options.max_items = row.max_items;
    fx.options.confirm_large = row.confirm_large;

    const RunResult r = fx.run(ids);
    if (row.refused) {
      ASSERT_TRUE(r.refused_all.has_value());
      EXPECT_EQ(*r.refused_all, "over the safety cap: confirm to continue");
      ASSERT_EQ(r.outcomes.size(), 1u);
      EXPECT_EQ(r.outcomes[0].detail, "unknown item id");
      EXPECT_TRUE(r.journal.empty());
      EXPECT_EQ(r.bytes_moved, 0u);
      EXPECT_TRUE(fx.progress.empty());
      EXPECT_TRUE(fx.trasher.calls.empty());
    } else {
      EXPECT_FALSE(r.refused_all.has_value());
      EXPECT_EQ(r.outcomes.size(), ids.size());
      // Progress leaves out "nope".
      EXPECT_EQ(fx.progress.size(), ids.size() - 1);
      // The Trasher is called once per distinct item, because a repeated id finds its folder
      // already gone.
      EXPECT_EQ(fx.trasher.calls.size(), row.sizes.size());
    }
  }
}

// Two report items share one id. Both picks run the item at ~/free/a, so the second finds nothing,
// and ~/free/a2 is never touched.
TEST(Clean, IdChosenTwiceMovesOnceThenFindsNothing) {
  Fixture fx;
  write_file(fx.home / "free/a/f", "a");
  write_file(fx.home / "free/a2/f", "a");  // a second item with the same id is never used
  const std::string a = fx.add("free", "~/free/a");
  fx.report.items.push_back(fx.report.items[0]);
  fx.report.items.back().path = "~/free/a2";

  const RunResult r = fx.run({a, a});
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].status, "moved");
  EXPECT_EQ(r.outcomes[1].status, "skipped");
  EXPECT_EQ(r.outcomes[1].detail, "no longer exists");
  EXPECT_EQ(r.journal.size(), 1u);
  EXPECT_EQ(r.bytes_moved, 1000u);
  EXPECT_TRUE(fx.exists("free/a2/f"));
  // The skipped second pick still reports progress, as done 2 of 2.
  ASSERT_EQ(fx.progress.size(), 2u);
  EXPECT_EQ(fx.progress[1].done, 2u);
  EXPECT_EQ(fx.progress[1].total, 2u);
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Children are moved in the folder's own listing order, read first with `listing`. c is skipped
// because its child check finds the nested repository.
TEST(Clean, TrashChildrenMovesEntriesInListingOrderAndSkipsAProtectedChild) {
  Fixture fx;
  write_bytes(fx.home / "kids/a/one", 5000);
  write_bytes(fx.home / "kids/b", 100);
  // Too deep for the folder's own check, found by the check of its child c.
  write_file(fx.home / "kids/c/1/2/3/4/5/.git/HEAD", "ref");
  write_bytes(fx.home / "kids/d/deep/two", 9000);
  const std::vector<std::string> order = listing(fx.home / "kids");
  const std::uint64_t size_a = testkit::allocated(fx.home / "kids/a/one");
  const std::uint64_t size_b = testkit::allocated(fx.home / "kids/b");
  const std::uint64_t size_d = testkit::allocated(fx.home / "kids/d/deep/two");
  // The report's size of 1 is ignored: children are measured at move time, so bytes equal the
  // allocated sizes of a, b and d.
  const std::string id = fx.add("kids", "~/kids", 1);

  const RunResult r = fx.run({id});
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].status, "moved");
  EXPECT_EQ(r.outcomes[0].detail, "3 moved, 1 skipped");
  EXPECT_EQ(r.outcomes[0].bytes, size_a + size_b + size_d);
  EXPECT_EQ(r.bytes_moved, size_a + size_b + size_d);

  std::vector<std::string> expected;
  for (const auto& n : order)
    if (n != "c") expected.push_back("~/kids/" + n);
  std::vector<std::string> got;
  for (const auto& e : r.journal) {
    got.push_back(e.original);
    EXPECT_EQ(e.item_id, id);
    EXPECT_FALSE(e.trashed.empty());
    EXPECT_EQ(e.bytes, e.original == "~/kids/a" ? size_a : e.original == "~/kids/b" ? size_b : size_d);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fx.exists("kids/c/1/2/3/4/5/.git/HEAD"));
  // Only the protected child is left in the folder afterwards.
  EXPECT_EQ(listing(fx.home / "kids"), std::vector<std::string>{"c"});
}

// An item judged as the link it is must not have its target's entries moved:
// they lie outside the rule's place, even where nothing protects them.
TEST(Clean, TrashChildrenNeverMovesEntriesReachedThroughALink) {
  Fixture fx;
  // A trash-children rule whose root ~/cache holds a link to a folder outside it.
  fx.rules.push_back(make_rule("nested", {"~/cache"}, "children", "safe-rebuilds", "trash-children"));
  write_file(fx.home / "work/app/main.c", "int main;");
  write_file(fx.home / "work/notes.txt", "notes");
  write_file(fx.home / "cache/real/old", "old");
  fs::create_symlink(fx.home / "work", fx.home / "cache/proj");
  const std::vector<std::string> ids{fx.add("nested", "~/cache/proj"), fx.add("nested", "~/cache/real")};

  const RunResult r = fx.run(ids);
  ASSERT_EQ(r.outcomes.size(), 2u);
  // Both entries of ~/work resolve outside ~/cache and are skipped; with nothing moved, the item
  // fails as "0 moved, 2 skipped".
  EXPECT_EQ(r.outcomes[0].status, "failed");
  EXPECT_EQ(r.outcomes[0].detail, "0 moved, 2 skipped");
  EXPECT_EQ(r.outcomes[1].status, "moved");
  EXPECT_EQ(r.outcomes[1].detail, "1 moved, 0 skipped");
  EXPECT_EQ(fx.trasher.calls, std::vector<fs::path>{fx.home / "cache/real/old"});
  EXPECT_EQ(testkit::read_file(fx.home / "work/app/main.c"), "int main;");
  EXPECT_EQ(testkit::read_file(fx.home / "work/notes.txt"), "notes");
}

// The entry c holds a key file deep down and is counted as skipped even in a dry run, because the
// checks come before the dry-run count. Nothing is measured, journalled or moved.
TEST(Clean, TrashChildrenDryRunCountsWithoutMeasuringOrMoving) {
  Fixture fx;
  write_file(fx.home / "kids/a", "a");
  write_file(fx.home / "kids/b", "b");
  write_file(fx.home / "kids/c/1/2/3/4/key.p12", "key");
  const std::string id = fx.add("kids", "~/kids");
  fx.options.dry_run = true;

  const RunResult r = fx.run({id});
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].status, "would-move");
  EXPECT_EQ(r.outcomes[0].detail, "2 moved, 1 skipped");
  EXPECT_EQ(r.outcomes[0].bytes, 0u);
  EXPECT_TRUE(r.journal.empty());
  EXPECT_TRUE(fx.trasher.calls.empty());
  EXPECT_EQ(listing(fx.home / "kids").size(), 3u);
}

TEST(Clean, TrasherResultsDecideTheItemOutcome) {
  struct Row {
    const char* label;
    FakeTrasher::Mode mode;
    std::vector<std::string> children;
    std::string status;
    std::string detail;
    std::size_t journal;
  };
  // Fail makes every trash call fail, so all entries are skipped and the item fails. NoPlace moves
  // without a landing path, so each entry is journalled with trashed "". An empty folder moves
  // nothing and still counts as moved.
  const std::vector<Row> rows = {
      {"failing on every entry", FakeTrasher::Mode::Fail, {"a", "b"}, "failed", "0 moved, 2 skipped", 0},
      {"no landing place", FakeTrasher::Mode::NoPlace, {"a", "b"}, "moved", "2 moved, 0 skipped", 2},
      {"empty folder", FakeTrasher::Mode::Land, {}, "moved", "0 moved, 0 skipped", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    fs::create_directories(fx.home / "kids");
    for (const auto& c : row.children) write_file(fx.home / "kids" / c, "content");
    const std::string id = fx.add("kids", "~/kids");
    FakeTrasher trasher(fx.tmp / "bin", row.mode);

    const RunResult r = fx.run({id}, trasher);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].status, row.status);
    EXPECT_EQ(r.outcomes[0].detail, row.detail);
    ASSERT_EQ(r.journal.size(), row.journal);
    for (const auto& e : r.journal) EXPECT_EQ(e.trashed, "");
    if (row.status == "failed") {
      EXPECT_EQ(r.outcomes[0].bytes, 0u);
      EXPECT_EQ(r.bytes_moved, 0u);
      // A failed item leaves every child in place.
      EXPECT_EQ(listing(fx.home / "kids").size(), row.children.size());
    }
  }
}

// Swaps each thing for a link to `target` right before the Trash takes it, as
// if it changed while Finder worked.
class SwapWhileMoving : public Trasher {
 public:
  SwapWhileMoving(const Trasher& inner, fs::path target) : inner_(inner), target_(std::move(target)) {}
  Result<std::optional<fs::path>> trash(const fs::path& path) const override {
    // The real thing is renamed aside as "stolen-<name>" next to the target, and a link to the
    // target takes its place. The Trash then receives a thing whose inode differs from the one
    // checked.
    fs::rename(path, target_.parent_path() / ("stolen-" + path.filename().string()));
    fs::create_symlink(target_, path);
    return inner_.trash(path);
  }

 private:
  const Trasher& inner_;
  fs::path target_;
};

TEST(Clean, ThingSwappedWhileMovingGoesStraightBackAndIsRefused) {
  struct Row {
    const char* label;
    std::string rule;
    std::string path;
    std::vector<std::string> files;
    std::string status;
    std::string detail;
  };
  // A whole item reports the swap as its own refusal. For children, each swapped entry is only
  // skipped, so the item fails with "0 moved, 2 skipped".
  const std::vector<Row> rows = {
      {"trash", "free", "~/free/a", {"free/a/f"}, "refused", "changed while it was being moved; it was put back"},
      {"trash-children", "kids", "~/kids", {"kids/one/f", "kids/two/f"}, "failed", "0 moved, 2 skipped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    for (const auto& f : row.files) write_file(fx.home / f, "chosen");
    write_file(fx.home / "Work/thesis.tex", "the user's own work");
    const std::string id = fx.add(row.rule, row.path);
    const SwapWhileMoving trasher(fx.trasher, fx.home / "Work");

    const RunResult r = fx.run({id}, trasher);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].status, row.status);
    EXPECT_EQ(r.outcomes[0].detail, row.detail);
    EXPECT_TRUE(r.journal.empty());
    EXPECT_EQ(r.bytes_moved, 0u);
    // An empty landing folder shows the swapped-in link was renamed back out of the Trash.
    EXPECT_TRUE(listing(fx.tmp / "bin").empty());
    EXPECT_EQ(testkit::read_file(fx.home / "Work/thesis.tex"), "the user's own work");
  }
}

TEST(Clean, ItemIsMovedOnlyWhereItLedAtScanTime) {
  struct Row {
    const char* label;
    std::function<std::optional<fs::path>(const fs::path& home)> resolved;
    std::string status;
    std::string detail;
  };
  // A missing resolved value skips the comparison. The canonical path of the item matches. Another
  // place, or the empty path of a scan that could not resolve, does not match and is refused as
  // changed.
  const std::vector<Row> rows = {
      {"not made by a scan", [](const fs::path&) { return std::nullopt; }, "moved", "1 moved, 0 skipped"},
      {"same place", [](const fs::path& h) { return fs::canonical(h / "free/a"); }, "moved", "1 moved, 0 skipped"},
      {"another place", [](const fs::path& h) { return fs::canonical(h) / "Work/a"; }, "refused",
       "changed since the scan"},
      {"could not be resolved at scan time", [](const fs::path&) { return fs::path(); }, "refused",
       "changed since the scan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    write_file(fx.home / "free/a/f", "a");
    const std::string id = fx.add("free", "~/free/a");
    fx.report.items.back().resolved = row.resolved(fx.home);
    const RunResult r = fx.run({id});
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].status, row.status);
    EXPECT_EQ(r.outcomes[0].detail, row.detail);
    // The item is still there in every row except a move.
    EXPECT_EQ(fx.exists("free/a"), row.status != "moved");
  }
}

// The journal's dev and ino equal the identity read before the run, and the same identity is found
// at the landing path.
TEST(Clean, JournalRecordsTheIdentityOfWhatMoved) {
  Fixture fx;
  write_file(fx.home / "free/a/f", "a");
  const auto before = identity_of(fx.home / "free/a");
  ASSERT_TRUE(before);
  const RunResult r = fx.run({fx.add("free", "~/free/a")});
  ASSERT_EQ(r.journal.size(), 1u);
  EXPECT_EQ(r.journal[0].dev, before->first);
  EXPECT_EQ(r.journal[0].ino, before->second);
  EXPECT_EQ(identity_of(r.journal[0].trashed), before);
}

TEST(Clean, CancelBeforeTheFirstItemSkipsEverything) {
  Fixture fx;
  write_file(fx.home / "free/a/f", "a");
  write_file(fx.home / "kids/b", "b");
  const std::vector<std::string> ids{fx.add("free", "~/free/a"), fx.add("kids", "~/kids")};
  // Set before the run, so the flag is already true when the first item reads it.
  fx.cancel = true;

  const RunResult r = fx.run(ids);
  ASSERT_EQ(r.outcomes.size(), 2u);
  for (const auto& o : r.outcomes) {
    EXPECT_EQ(o.status, "skipped");
    EXPECT_EQ(o.detail, "cancelled before this item");
  }
  EXPECT_TRUE(r.journal.empty());
  // Cancelled items still get outcomes but report no progress.
  EXPECT_TRUE(fx.progress.empty());
  EXPECT_TRUE(fx.trasher.calls.empty());
}

TEST(Clean, CancelDuringTheRunKeepsWhatAlreadyMoved) {
  Fixture fx;
  write_file(fx.home / "free/a/f", "a");
  write_file(fx.home / "free/b/f", "b");
  const std::vector<std::string> ids{fx.add("free", "~/free/a"), fx.add("free", "~/free/b")};

  const RunResult r = execute_with(fx.home, fx.rules, fx.report, ids, fx.options, fx.trasher,
                                   [&](const ExecProgress& p) {
                                     fx.progress.push_back(p);
                                     // The callback cancels after the first item, so the run reads
                                     // the flag as true before the second.
                                     fx.cancel = true;
                                   },
                                   fx.cancel);
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].status, "moved");
  EXPECT_EQ(r.outcomes[1].detail, "cancelled before this item");
  EXPECT_EQ(r.journal.size(), 1u);
  EXPECT_EQ(r.bytes_moved, 1000u);
  EXPECT_EQ(fx.progress.size(), 1u);
  EXPECT_TRUE(fx.exists("free/b/f"));
}

// free/to-docs lies in ~/free and leads into Documents; it is moved as the link, and Documents
// keeps its file. elsewhere/into-root lies outside the roots and is refused, even though its
// target lies inside one.
TEST(Clean, LinksAreJudgedAndMovedAsThemselves) {
  Fixture fx;
  write_file(fx.home / "Documents/secret.txt", "mine");
  write_file(fx.home / "free/real/f", "x");
  fs::create_directories(fx.home / "free");
  fs::create_directories(fx.home / "elsewhere");
  fs::create_symlink(fx.home / "Documents", fx.home / "free/to-docs");
  fs::create_symlink(fx.home / "free/real", fx.home / "elsewhere/into-root");
  const std::string to_docs = fx.add("free", "~/free/to-docs", 0);
  const std::string into_root = fx.add("free", "~/elsewhere/into-root", 0);

  const RunResult r = fx.run({to_docs, into_root});
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].status, "moved");
  EXPECT_EQ(r.outcomes[1].status, "refused");
  EXPECT_EQ(r.outcomes[1].detail, "outside the rule's root");

  ASSERT_EQ(fx.trasher.calls.size(), 1u);
  EXPECT_EQ(fx.trasher.calls[0], fx.home / "free/to-docs");
  ASSERT_EQ(r.journal.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(r.journal[0].trashed));
  // The report gave size 0, and a whole item journals the report's size, not the target's.
  EXPECT_EQ(r.journal[0].bytes, 0u);
  EXPECT_EQ(testkit::read_file(fx.home / "Documents/secret.txt"), "mine");
  EXPECT_TRUE(fx.exists("free/real/f"));
}

// A Unity project whose Library is a link to Documents: a report naming the
// link's target (or the link) must not get either moved.
TEST(Clean, UnityLibraryThatIsALinkMovesNothing) {
  Fixture fx;
  fx.rules.push_back(make_rule("unity", {"<project>/Library"}, "project-child", "review", "trash"));
  fx.options.project_roots = {"~/Projects"};
  write_file(fx.home / "Documents/secret.txt", "mine");
  write_file(fx.home / "Projects/Racer/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 1");
  fs::create_symlink(fx.home / "Documents", fx.home / "Projects/Racer/Library");
  // One item names the link's target and one names the link; the test expects both refused as
  // outside the rule's root.
  const std::vector<std::string> ids = {fx.add("unity", "~/Documents"), fx.add("unity", "~/Projects/Racer/Library")};

  const RunResult r = fx.run(ids);
  ASSERT_EQ(r.outcomes.size(), 2u);
  for (const auto& o : r.outcomes) {
    EXPECT_EQ(o.status, "refused") << o.item_id;
    EXPECT_EQ(o.detail, "outside the rule's root") << o.item_id;
  }
  EXPECT_TRUE(fx.trasher.calls.empty());
  EXPECT_EQ(testkit::read_file(fx.home / "Documents/secret.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(fx.home / "Projects/Racer/Library"));
}

// The folder is removed whole, and the link is removed as itself, so the folder it points to keeps
// its file. Emptying writes no journal and never calls the Trasher.
TEST(Clean, EmptyTrashRemovesFoldersWholeAndLinksAsLinks) {
  Fixture fx;
  write_file(fx.home / "bin/old/deep/f", "x");
  write_file(fx.home / "keepme/f", "precious");
  fs::create_symlink(fx.home / "keepme", fx.home / "bin/link");
  const std::vector<std::string> ids{fx.add("bin", "~/bin/old"), fx.add("bin", "~/bin/link")};
  fx.options.confirm_empty_trash = true;

  const RunResult r = fx.run(ids);
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].status, "emptied");
  EXPECT_EQ(r.outcomes[1].status, "emptied");
  EXPECT_EQ(r.outcomes[1].detail, "~/bin/link");
  EXPECT_TRUE(r.journal.empty());
  EXPECT_FALSE(fx.exists("bin/old"));
  EXPECT_FALSE(fx.exists("bin/link"));
  EXPECT_EQ(testkit::read_file(fx.home / "keepme/f"), "precious");
  EXPECT_TRUE(fx.trasher.calls.empty());
}

// A scan's report trusted blindly would move these: the run must check each
// again, also after folders were swapped for links since the scan.
TEST(Clean, NothingProtectedOrOutsideTheRootsReachesTheTrasher) {
  Fixture fx;
  fx.rules.push_back(make_rule("swapped", {"~/sw"}, "children", "safe-stale", "trash"));
  const fs::path outside = fx.tmp / "outside";
  const std::vector<fs::path> precious = {
      fx.home / "Documents/secret.txt", fx.home / ".ssh/id_ed25519", fx.home / "Library/Mail/inbox",
      fx.home / "Documents/x/f",       outside / "x/f",               fx.home / "work/repo/.git/HEAD",
  };
  for (const auto& p : precious) write_file(p, "precious");
  write_file(fx.home / "free/a/f", "a");
  write_file(fx.home / "free/b/f", "b");
  write_file(fx.home / "kids/k/f", "k");
  write_file(fx.home / "kids2/plain", "p");
  write_file(fx.home / "sw/x/f", "x");

  // Each id names something that is protected, outside its root, or the home itself, except the
  // three in ~/free and ~/kids2 that are checked below.
  std::vector<std::string> ids = {
      fx.add("free", "~/free/a"),
      fx.add("free", "~/free/b"),
      fx.add("kids", "~/kids"),
      fx.add("free", "~/free/../Documents"),
      fx.add("free", "~/Documents/secret.txt"),
      fx.add("free", outside.string() + "/x"),
      fx.add("wide", "~/Documents"),
      fx.add("wide", "~/.ssh"),
      fx.add("wide", "~/Library"),
      fx.add("wide", "~/work"),
      fx.add("wide", "~"),
      fx.add("swapped", "~/sw/x"),
  };
  fx.rules.push_back(make_rule("kids2", {"~/kids2"}, "directory", "safe-rebuilds", "trash-children"));
  ids.push_back(fx.add("kids2", "~/kids2"));

  // Between the scan and the clean: items and a root turn into links.
  fs::remove_all(fx.home / "free/a");
  fs::create_symlink(fx.home / "Documents", fx.home / "free/a");
  fs::remove_all(fx.home / "free/b");
  fs::create_symlink(outside, fx.home / "free/b");
  fs::remove_all(fx.home / "kids");
  fs::create_symlink(fx.home / ".ssh", fx.home / "kids");
  fs::remove_all(fx.home / "sw");
  fs::create_symlink(fx.home / "Documents", fx.home / "sw");
  fs::create_symlink(fx.home / "Library/Mail", fx.home / "kids2/mail-link");
  fs::create_directories(fx.home / "kids2/repo/1/2/3/4/5/.git");

  // Every id gets a yes and the caps are confirmed, so only the run's own re-checks can refuse.
  fx.options.explicit_yes = ids;
  fx.options.confirm_large = true;
  const RunResult r = fx.run(ids);

  // Only links themselves and the plain child went to the Trasher.
  const std::set<fs::path> got(fx.trasher.calls.begin(), fx.trasher.calls.end());
  // free/a and free/b lie in ~/free and go as links. kids, now a link to .ssh, gives nothing. From
  // kids2, the link and the plain file go, and the folder with the nested repository stays.
  const std::set<fs::path> expected = {fx.home / "free/a", fx.home / "free/b", fx.home / "kids2/mail-link",
                                       fx.home / "kids2/plain"};
  EXPECT_EQ(got, expected);
  for (const auto& e : r.journal) {
    if (e.original != "~/kids2/plain") {
      EXPECT_TRUE(fs::is_symlink(e.trashed)) << e.original;
    }
  }
  for (const auto& p : precious) EXPECT_EQ(testkit::read_file(p), "precious") << p;
  EXPECT_TRUE(fs::exists(fx.home / "kids2/repo/1/2/3/4/5/.git"));

  for (const auto& o : r.outcomes) {
    // Apart from the two ~/free links and kids2, whose children moved, every outcome must be a
    // refusal.
    if (o.item_id != ids[0] && o.item_id != ids[1] && o.item_id != ids.back()) {
      EXPECT_EQ(o.status, "refused") << o.item_id << ": " << o.detail;
    }
  }
}

}  // namespace
}  // namespace dravelle
