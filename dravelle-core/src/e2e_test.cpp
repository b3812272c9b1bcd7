/*
 * Tests run_e2e against a temporary home folder, with either a FolderTrash over home/.Trash or a
 * FakeTrasher doing the trashing and a FakeMover doing the undo. Each run builds its own TempDir
 * home and supplies a Trash-count callback. It then checks the step names, pass flags, exact notes
 * and what is left on disk. The cases cover a full passing run, the choice in step 9 between count
 * and direct reading, a trasher that records no landing place, and a fixture that cannot be
 * written. format_report and the test rule are checked separately through tables of expected
 * values.
 */
#include "e2e.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "store.h"
#include "testkit.h"
#include "trash_fakes.h"

namespace {

namespace fs = std::filesystem;
using dravelle::Step;
using testkit::FakeMover;
using testkit::FakeTrasher;

// The ten step names in the order a complete run produces them. Comparing names first catches a
// run that stopped early or emitted steps out of order.
const std::vector<std::string> kStepNames = {
    "Create throwaway test files",
    "Scan finds the 3 test items",
    "Move to Trash: all 3 items leave their folder",
    "Every item has an exact Trash location (needed for Undo)",
    "The items are really in the Trash",
    "History records the clean",
    "Undo puts all 3 items back, contents intact",
    "History records the undo",
    "A second Undo is refused safely (nothing duplicated)",
    "Clean up the test folder (Trash is never emptied)",
};

std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

// Entries left under home/Library/Caches.
std::vector<std::string> caches(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing Caches folder yield an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(home / "Library" / "Caches", ec)) out.push_back(e.path().filename().string());
  return out;
}

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  // Counts entries using error_code overloads. A missing or unreadable folder gives 0, and
  // counting stops at the first error.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

TEST(E2e, FullRunPassesTenStepsAndLeavesNothingBehind) {
  testkit::TempDir t;
  const fs::path home = t / "home";
  const fs::path trash = home / ".Trash";
  fs::create_directories(trash);
  // The user's own history must not be touched.
  testkit::write_file(dravelle::store::data_dir_for(home) / "history.json", "[]");
  // FolderTrash moves items into the real temporary .Trash folder. As a result, the final checks
  // can see whether undo emptied it again.
  dravelle::FolderTrash trasher(trash);
  FakeMover mover;

  // The count callback always answers unknown, so step 9 can pass only by reading the landing
  // places directly, as the expected "None -> None; 3 readable" note shows.
  const auto steps = dravelle::e2e::run_e2e(home, trasher, mover, trash, [] { return std::nullopt; });
  ASSERT_EQ(names(steps), kStepNames);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.pass) << s.note;
  }
  EXPECT_EQ(steps[0].note.rfind("~/Library/Caches/DravelleSelfTest-", 0), 0u) << steps[0].note;
  EXPECT_TRUE(std::regex_match(steps[1].note, std::regex("3 selectable, [0-9]+ bytes total"))) << steps[1].note;
  EXPECT_TRUE(std::regex_match(steps[2].note, std::regex("3 journaled, [0-9]+ bytes"))) << steps[2].note;
  // Step 8's note is the first landing path, and FolderTrash puts it directly inside the Trash
  // folder.
  EXPECT_EQ(fs::path(steps[3].note).parent_path(), trash);
  EXPECT_EQ(steps[4].note,
            "Finder count None -> None; 3 readable directly (macOS may hide the Trash without Full Disk Access)");
  EXPECT_EQ(steps[5].note, "saved and reloaded");
  EXPECT_EQ(steps[6].note, "restored");
  EXPECT_EQ(steps[7].note, "3 undone");
  EXPECT_EQ(steps[8].note, "3 refused");
  EXPECT_EQ(steps[9].note, "removed");

  // Afterwards Caches holds nothing, the Trash is empty because undo moved all three items back,
  // and the pre-written user history still reads "[]".
  EXPECT_TRUE(caches(home).empty());
  EXPECT_EQ(entries_in(trash), 0u) << "everything came back out of the Trash";
  EXPECT_EQ(testkit::read_file(dravelle::store::data_dir_for(home) / "history.json"), "[]");
}

TEST(E2e, FinderCountAloneProvesTheItemsAreInTheTrash) {
  struct Row {
    const char* label;
    std::optional<std::uint64_t> before, after;
    bool hide_landing;  // the Trash cannot be read directly
    bool pass;
    std::string note_start;
  };
  // In each row the Trash is hidden or left visible during the count, and step 9 is expected to
  // pass or fail. The first two rows differ only in a rise of 3 versus 2. The last row passes with
  // no rise at all because 3 landing places are readable.
  const Row rows[] = {
      {"count grows by 3", 5, 8, true, true, "Finder count Some(5) -> Some(8); 0 readable"},
      {"count grows by 2 only", 5, 7, true, false, "Finder count Some(5) -> Some(7); 0 readable"},
      {"count unknown after", 5, std::nullopt, true, false, "Finder count Some(5) -> None; 0 readable"},
      {"direct reading wins", 5, 5, false, true, "Finder count Some(5) -> Some(5); 3 readable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::TempDir t;
    const fs::path home = t / "home";
    const fs::path trash = home / ".Trash";
    dravelle::FolderTrash trasher(trash);
    FakeMover mover;
    int calls = 0;
    // run_e2e calls the counter twice, before and after the clean. The rename happens inside the
    // second call, which comes just before the landing places are read, so they read as missing.
    auto counter = [&]() -> std::optional<std::uint64_t> {
      ++calls;
      if (calls == 2 && r.hide_landing) {
        // Hide what landed, as macOS does without Full Disk Access, then show it again.
        fs::rename(trash, t / "hidden");
      }
      // The first call answers the row's before count and every later call answers its after
      // count.
      return calls == 1 ? r.before : r.after;
    };
    // Puts the Trash back before undo runs.
    struct Restoring : dravelle::Mover {
      // Wraps FakeMover so the first put_back moves the hidden Trash back. Without this, step 11's
      // undo would find no items.
      const fs::path hidden, trash;
      FakeMover inner;
      Restoring(fs::path h, fs::path tr) : hidden(std::move(h)), trash(std::move(tr)) {}
      dravelle::Status put_back(const fs::path& a, const fs::path& b) const override {
        std::error_code ec;
        // Renames only while the hidden folder still exists, so later put_back calls pass straight
        // through. A rename error is ignored.
        if (fs::exists(hidden)) fs::rename(hidden, trash, ec);
        return inner.put_back(a, b);
      }
    } restoring(t / "hidden", trash);
    const auto steps = dravelle::e2e::run_e2e(home, trasher, restoring, trash, counter);
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[4].pass, r.pass) << steps[4].note;
    EXPECT_EQ(steps[4].note.rfind(r.note_start, 0), 0u) << steps[4].note;
    // Undo must succeed in every row, which shows the Trash was restored before the first put_back
    // ran.
    EXPECT_TRUE(steps[6].pass) << steps[6].note;
  }
}

TEST(E2e, TrasherWithoutLandingPlacesFailsUndoSafely) {
  testkit::TempDir t;
  const fs::path home = t / "home";
  const fs::path trash = home / ".Trash";
  FakeTrasher trasher(trash, FakeTrasher::Mode::NoPlace);
  FakeMover mover;
  // Finder's count still sees them arrive.
  auto counter = [&]() -> std::optional<std::uint64_t> { return entries_in(trash); };
  // The count is the number of entries in the trash folder, so it rises from 0 to 3 and step 9
  // passes even though no landing place is recorded.
  const auto steps = dravelle::e2e::run_e2e(home, trasher, mover, trash, counter);
  ASSERT_EQ(names(steps), kStepNames);
  // Step 8 fails for lack of locations, and so do undo and its history record. The second undo
  // still passes, because it too restores nothing and refuses all 3 entries.
  const bool expected[] = {true, true, true, false, true, true, false, false, true, true};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(steps[i].pass, expected[i]) << steps[i].note;
  }
  EXPECT_EQ(steps[3].note, "");
  const std::string put_back = "No exact Trash location was recorded. Use Put Back in Finder.";
  // Each of the 3 entries fails with the same reason, and the reasons are joined with "; ".
  EXPECT_EQ(steps[6].note, put_back + "; " + put_back + "; " + put_back);
  // No entry has a location, so the mover is never asked to put anything back.
  EXPECT_TRUE(mover.calls.empty());
  EXPECT_EQ(entries_in(trash), 3u) << "the items stay in the Trash";
}

TEST(E2e, FixtureThatCannotBeWrittenStopsAtOnce) {
  testkit::TempDir t;
  const fs::path home = t / "home";
  // A regular file where Library/Caches should be makes the fixture fail. The run stops after one
  // step, before any scan, clean or Trash count.
  testkit::write_file(home / "Library" / "Caches", "a file where a folder should be");
  dravelle::FolderTrash trasher(home / ".Trash");
  FakeMover mover;
  const auto steps = dravelle::e2e::run_e2e(home, trasher, mover, home / ".Trash", [] { return std::nullopt; });
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "Create throwaway test files");
  EXPECT_FALSE(steps[0].pass);
  EXPECT_EQ(steps[0].note, "could not write in ~/Library/Caches");
}

TEST(E2e, FormatsReportWithResultLine) {
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool passed;
    std::string text;
  };
  // The rows cover an empty list (FAIL with only the header), all steps passing, and one step
  // failing. An empty note still yields an indented blank line.
  const Row rows[] = {
      {"no steps fail", {}, false, "Dravelle 0.5.0 self-test\nRESULT: FAIL\n\n"},
      {"all pass",
       {{"One", true, "a"}, {"Two", true, ""}},
       true,
       "Dravelle 0.5.0 self-test\nRESULT: PASS\n\n[PASS] One\n       a\n[PASS] Two\n       \n"},
      {"one fails", {{"One", true, "a"}, {"Two", false, "why"}}, false,
       "Dravelle 0.5.0 self-test\nRESULT: FAIL\n\n[PASS] One\n       a\n[FAIL] Two\n       why\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto rep = dravelle::e2e::format_report("0.5.0", r.steps);
    EXPECT_EQ(rep.passed, r.passed);
    EXPECT_EQ(rep.text, r.text);
  }
}

TEST(E2e, TestRuleIsTrashableChildrenOfTheFolder) {
  // The folder path is stored as a string in paths. requires_app_closed and command stay at their
  // defaults.
  const auto r = dravelle::e2e::rule("selftest-free", "/h/Library/Caches/T/free");
  EXPECT_EQ(r.id, "selftest-free");
  EXPECT_EQ(r.pack, "selftest");
  EXPECT_EQ(r.name, "Self-test selftest-free");
  EXPECT_EQ(r.paths, std::vector<std::string>{"/h/Library/Caches/T/free"});
  EXPECT_EQ(r.match, "children");
  EXPECT_EQ(r.verdict, "safe-rebuilds");
  EXPECT_EQ(r.action, "trash");
  EXPECT_TRUE(r.requires_app_closed.empty());
  EXPECT_EQ(r.min_age_days, 0u);
  EXPECT_EQ(r.regen.what, "Nothing: throwaway test files");
  EXPECT_EQ(r.regen.cost, "none");
  EXPECT_EQ(r.explain, "Created by the Dravelle self-test.");
  EXPECT_FALSE(r.verified);
  EXPECT_FALSE(r.command);
}

}  // namespace
