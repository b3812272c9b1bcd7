/*
 * Exercises the scan, clean, undo and cancel commands end to end through the harness, against a
 * home filled with a developer's things. Each test builds a Desk and a Harness, calls commands by
 * name, then checks the JSON answer, the events emitted, the shared state (kept report, growth,
 * busy and cancel flags) and the files left in the data dir and the home. A clean picks items by
 * id from the report kept in the same harness, so every clean here follows a scan. The helpers
 * scan first and, where needed, clear what the scan left so the clean's own effects can be checked
 * alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cmd_engine.h"
#include "env.h"
#include "fixture_home.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::clean_args;
using testing::Harness;

// Exact refusal text that a guarded long operation gives while another one holds the guard; it is
// compared verbatim.
const std::string kBusy = "Another scan or clean is already running.";

// The shared desk with a developer's things in the home (Finder through the
// osascript stand-in moves into HOME/.Trash).
struct Desk : testing::Desk {
  Desk() { fixture.developer(); }
  // The status file lies in the home's handoff folder, while the snapshot and the history lie in
  // data_dir(); tests check these paths after each command.
  fs::path status_file() const { return fixture / "Dravelle-AI-Handoff/dravelle-status.json"; }
  fs::path snapshot_file() const { return data_dir() / "last-scan.json"; }
  fs::path history_file() const { return data_dir() / "history.json"; }
};

// Scans, then picks up to `n` ids of selectable items that are whole folders
// moved as one; none (and a failed test) when the scan fails.
std::vector<std::string> scan_movable_ids(Harness& h, std::size_t n) {
  auto report = h.call("scan_disk");
  EXPECT_TRUE(report) << report.error();
  std::vector<std::string> out;
  if (!report) return out;
  // Only items that are both selectable and have action "trash" qualify. The loop keeps going past
  // n but adds nothing more, so fewer than n come back when the report holds fewer such items, and
  // callers assert the count.
  for (const auto& item : (*report)["items"])
    if (item["selectable"].get<bool>() && item["action"] == "trash" && out.size() < n)
      out.push_back(item["id"].get<std::string>());
  return out;
}

// As scan_movable_ids, then drops the status file and the events the scan left,
// so what the clean writes and says stands alone.
std::vector<std::string> scan_movable_ids_then_settle(const Desk& d, Harness& h, std::size_t n) {
  auto ids = scan_movable_ids(h, n);
  // With the status file gone, a later check can tell whether the clean itself rewrote it; with
  // the events cleared, only clean-progress events remain.
  fs::remove(d.status_file());
  h.events.clear();
  return ids;
}

fs::path path_of(const Desk& d, const std::string& shown) {
  // A shown path beginning with "~/" is rebased onto the home, e.g. "~/a/b" becomes fixture/"a/b";
  // any other text is taken as the path itself.
  return shown.starts_with("~/") ? d.fixture / shown.substr(2) : fs::path(shown);
}

TEST(ScanDisk, AnswersTheReportKeepsItAndWritesSnapshotAndStatus) {
  Desk d;
  Harness h;
  auto a = h.call("scan_disk");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["schema"], "dravelle-report/1");
  EXPECT_FALSE((*a)["items"].empty());
  // The kept report is converted to ordered JSON and must equal the answer exactly.
  auto kept = h.shared.last_report.get();
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(nlohmann::ordered_json(**kept), *a);
  EXPECT_TRUE(fs::exists(d.snapshot_file()));
  EXPECT_TRUE(fs::exists(d.status_file()));
  EXPECT_FALSE(h.shared.growth.get().value().has_value()) << "no snapshot before the first scan";
  EXPECT_FALSE(h.shared.busy.get().value());

  // Events: only scan progress, in the order of the rules, each a Progress record.
  auto events = h.events.events();
  ASSERT_FALSE(events.empty());
  std::uint64_t last_index = 0;
  for (const auto& [name, payload] : events) {
    ASSERT_EQ(name, "scan-progress");
    ASSERT_TRUE(payload.contains("rule_index") && payload.contains("current_path")) << payload.dump();
    // rule_index may repeat across events but never goes down, so the rules report in their order.
    EXPECT_GE(payload["rule_index"].get<std::uint64_t>(), last_index);
    last_index = payload["rule_index"].get<std::uint64_t>();
  }

  // The second scan compares with the first one's snapshot.
  auto again = h.call("scan_disk");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(h.shared.growth.get().value().has_value());
}

TEST(ScanDisk, SecondLongOperationIsRefusedWhileTheFirstRunsAndCancelStopsIt) {
  Desk d;
  Harness h;
  auto first = h.call("scan_disk");
  ASSERT_TRUE(first) << first.error();

  // hold_at pauses the event stream at the scan's first progress event, so the calls below are
  // made while that scan is surely mid-run and holding the guard; open() lets it go on.
  auto gate = h.events.hold_at("scan-progress");
  auto running = h.start("scan_disk");
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_EQ(Harness::error_of(h.call("scan_disk")), kBusy);
  EXPECT_EQ(Harness::error_of(h.call("clean", clean_args({}, true))), kBusy);
  // Undo takes no guard: it answers while the scan runs.
  EXPECT_EQ(Harness::error_of(h.call("undo", {{"cleanupId", "c1"}})), "That cleanup is no longer in the history.");
  // cancel_op answers null at once; the running scan only sees the cancel once the gate opens and
  // it resumes.
  auto cancelled = h.call("cancel_op");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  gate->open();

  auto a = running->wait();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "cancelled");
  EXPECT_FALSE(h.shared.busy.get().value());
  auto kept = h.shared.last_report.get();
  ASSERT_TRUE(kept && kept->has_value()) << "a cancelled scan keeps the previous report";
  EXPECT_EQ(nlohmann::ordered_json(**kept), *first);
  EXPECT_EQ(running->count(), 1u);
}

TEST(ScanDisk, CancelSentWhileIdleDoesNotReachTheNextScan) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("cancel_op"));
  auto a = h.call("scan_disk");
  ASSERT_TRUE(a) << a.error();
  // A cancel sent with nothing running must not linger: the scan completes instead of answering
  // cancelled, and the flag reads false afterwards.
  EXPECT_FALSE(h.shared.cancel.load());
}

TEST(ScanDisk, PoisonedReportLockIsAnsweredAfterTheSnapshotIsWritten) {
  Desk d;
  Harness h;
  // With the report lock poisoned, storing the new report fails. The checks show that the snapshot
  // was already on disk, that busy was released, and that a later clean fails on the same lock.
  h.shared.last_report.poison();
  auto a = h.call("scan_disk");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(fs::exists(d.snapshot_file()));
  EXPECT_FALSE(h.shared.busy.get().value());
  EXPECT_EQ(Harness::error_of(h.call("clean", clean_args({}, true))), "poisoned lock: another task failed inside");
}

TEST(Clean, BeforeAnyScanAsksForOneAndStillClearsTheFlags) {
  Desk d;
  Harness h;
  // A snapshot from an earlier run is no report of this run.
  testkit::write_file(d.snapshot_file(), R"({"at":1,"total_bytes":0,"disk_free":null,"items":[]})");
  // Sets the cancel flag beforehand, so its state afterwards reveals whether clean took the guard
  // before refusing.
  ASSERT_TRUE(h.call("cancel_op"));
  auto a = h.call("clean", clean_args({"x"}, false));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Scan first, then choose what to clean.");
  EXPECT_FALSE(h.shared.cancel.load()) << "the guard was taken";
  EXPECT_FALSE(h.shared.busy.get().value()) << "and released before the answer";
  EXPECT_FALSE(fs::exists(d.history_file()));
}

TEST(Clean, DryRunMovesAndRecordsNothing) {
  Desk d;
  Harness h;
  auto ids = scan_movable_ids_then_settle(d, h, 2);
  ASSERT_EQ(ids.size(), 2u);

  // The second argument true asks for a dry run.
  auto a = h.call("clean", clean_args(ids, true));
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE((*a)["cleanup_id"].is_null());
  EXPECT_EQ((*a)["dry_run"], true);
  ASSERT_EQ((*a)["result"]["outcomes"].size(), 2u);
  for (const auto& o : (*a)["result"]["outcomes"]) EXPECT_EQ(o["status"], "would-move") << o.dump();
  EXPECT_TRUE((*a)["result"]["journal"].empty());
  EXPECT_FALSE(fs::exists(d.history_file()));
  EXPECT_FALSE(fs::exists(d.status_file())) << "a dry run does not rewrite the status file";
  // The Trash may be absent or empty, but it must hold nothing after a dry run.
  EXPECT_FALSE(fs::exists(d.fixture / ".Trash") && !fs::is_empty(d.fixture / ".Trash"));
  // The answer's fields in their order.
  EXPECT_TRUE(a->dump().starts_with(R"({"cleanup_id":null,"result":{)")) << a->dump();
  EXPECT_TRUE(a->dump().ends_with(R"(,"dry_run":true})")) << a->dump();
}

TEST(Clean, RecordsTheCleanupAndUndoPutsItBackStepByStep) {
  Desk d;
  Harness h;
  auto ids = scan_movable_ids_then_settle(d, h, 2);
  ASSERT_EQ(ids.size(), 2u);

  const auto before = now();
  auto a = h.call("clean", clean_args(ids, false));
  const auto after = now();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE((*a)["cleanup_id"].is_string()) << a->dump();
  const std::string id = (*a)["cleanup_id"];
  // The id is "c" followed by seconds from now(), e.g. "c42" gives 42. Bracketing the call with
  // now() before and after shows the clock is read during the clean.
  const auto secs = std::stoull(id.substr(1));
  EXPECT_EQ(id, "c" + std::to_string(secs));
  EXPECT_TRUE(before <= secs && secs <= after) << id;
  EXPECT_EQ((*a)["dry_run"], false);
  ASSERT_EQ((*a)["result"]["journal"].size(), 2u) << a->dump();
  EXPECT_TRUE(fs::exists(d.status_file())) << "a recorded cleanup rewrites the status file";

  // Progress: one event per item, in order.
  auto events = h.events.events();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "clean-progress");
    // done counts 1 then 2 against a total of 2: one event per item, in order.
    EXPECT_EQ(events[i].second["done"], i + 1);
    EXPECT_EQ(events[i].second["total"], 2);
  }

  auto history = store::load_history(data_dir());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, id);
  EXPECT_EQ(history[0].entries.size(), 2u);
  std::vector<std::string> originals;
  for (const auto& e : history[0].entries) {
    originals.push_back(e.original);
    EXPECT_FALSE(fs::exists(path_of(d, e.original))) << e.original << " moved away";
  }

  // Undo only the first; then the rest; then nothing is left to do.
  auto one = h.call("undo", {{"cleanupId", id}, {"only", json::array({originals[0]})}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->dump(), nlohmann::ordered_json({{"restored", {originals[0]}}, {"failed", json::array()}}).dump());
  EXPECT_TRUE(fs::exists(path_of(d, originals[0])));
  EXPECT_FALSE(fs::exists(path_of(d, originals[1])));
  // The history's undone list records what was restored, so a later undo skips it.
  EXPECT_EQ(store::load_history(data_dir())[0].undone, std::vector<std::string>{originals[0]});

  // An only-list naming nothing in the journal restores nothing and is still no error.
  auto none = h.call("undo", {{"cleanupId", id}, {"only", json::array({"~/not/in/the/journal"})}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"restored":[],"failed":[]})");

  // only set to null acts as no filter and restores what remains, which here is just the second
  // item, since the first is already undone.
  auto rest = h.call("undo", {{"cleanupId", id}, {"only", nullptr}});
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ((*rest)["restored"].dump(), json::array({originals[1]}).dump());
  EXPECT_TRUE(fs::exists(path_of(d, originals[1])));

  auto again = h.call("undo", {{"cleanupId", id}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), R"({"restored":[],"failed":[]})");
  // The cleanup id is matched exactly: one trailing space finds nothing.
  EXPECT_EQ(Harness::error_of(h.call("undo", {{"cleanupId", id + " "}})), "That cleanup is no longer in the history.");
}

TEST(Clean, WhatProducesNothingRecordsNothingWhatIsRefusedIsRecorded) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("scan_disk"));

  auto empty = h.call("clean", clean_args({}, false));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)["cleanup_id"].is_null());
  EXPECT_FALSE(fs::exists(d.history_file()));

  // An id that is absent from the report is refused, yet it still gets a cleanup id and a history
  // record holding one refused outcome and no entries.
  auto refused = h.call("clean", clean_args({"no-such|~/thing"}, false));
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE((*refused)["cleanup_id"].is_string());
  auto history = store::load_history(data_dir());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].entries.empty());
  ASSERT_EQ(history[0].outcomes.size(), 1u);
  EXPECT_EQ(history[0].outcomes[0].status, "refused");
}

TEST(Clean, MoreIdsThanTheItemCapAreRefusedBeforeAnythingIsRecorded) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("scan_disk"));
  auto unknown = [](std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("no-such-" + std::to_string(i));
    return ids;
  };
  struct Row {
    const char* label;
    std::vector<std::string> ids;
    bool confirm_large;
    bool refused;
  };
  // At kMaxItems the clean goes ahead and records one refused outcome per unknown id. One over the
  // cap is refused with or without confirmLarge, and so is a far larger list, each before history
  // is written; the message names 2000 as the limit.
  const Row rows[] = {
      {"at the cap", unknown(kMaxItems), false, false},
      {"one over the cap", unknown(kMaxItems + 1), false, true},
      {"one over the cap, confirmed", unknown(kMaxItems + 1), true, true},
      {"300,000 ids", unknown(300'000), false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The history is removed for each row, so every row's check on the file stands alone.
    fs::remove(d.history_file());
    json args = clean_args(r.ids, false);
    args["confirmLarge"] = r.confirm_large;
    auto a = h.call("clean", args);
    if (r.refused) {
      EXPECT_EQ(Harness::error_of(a), "Too many items at once (the limit is 2000). Choose fewer.");
      EXPECT_FALSE(fs::exists(d.history_file())) << "nothing recorded";
    } else {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(store::load_history(data_dir()).at(0).outcomes.size(), r.ids.size());
    }
  }
}

TEST(Clean, HistoryThatCannotBeSavedIsAnsweredAndTheItemsStayInTheTrash) {
  Desk d;
  Harness h;
  auto ids = scan_movable_ids(h, 1);
  ASSERT_EQ(ids.size(), 1u);
  // A directory at the history file's path makes the save fail. Because the items were already
  // moved, the Trash is non-empty even though the answer is an error.
  fs::create_directories(d.history_file() / "in-the-way");  // a folder where the file belongs

  auto a = h.call("clean", clean_args(ids, false));
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().empty());
  EXPECT_FALSE(h.shared.busy.get().value());
  ASSERT_TRUE(fs::exists(d.fixture / ".Trash"));
  EXPECT_FALSE(fs::is_empty(d.fixture / ".Trash"));
}

TEST(Engine, AnswerRecordsKeepTheirFieldOrder) {
  // Built directly, without a command, to pin the serialized key order; a default RunResult
  // serializes refused_all as null and bytes_moved as 0.
  CleanOut c{std::string("c5"), RunResult{}, false};
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"cleanup_id":"c5","result":{"outcomes":[],"journal":[],"refused_all":null,"bytes_moved":0},"dry_run":false})");
  // Each failed entry serializes as a two-element array of path and reason.
  UndoOut u{{"~/a"}, {{"~/b", "in the way"}}};
  EXPECT_EQ(nlohmann::ordered_json(u).dump(), R"({"restored":["~/a"],"failed":[["~/b","in the way"]]})");
}

}  // namespace
}  // namespace dravelle::app
