/*
 * Drives the plan-review, security-trash, plan-poll and hand-off commands through the test harness
 * on a fixture home. The tests check their exact errors, what they write to the data directory and
 * the hand-off folder, and the Shared state they leave behind. Most tests first scan through
 * scan_disk, so the report and its ids come from the same run the commands check against. Poisoned
 * locks are used to show each command's error path.
 */
#include "cmd_ai_plan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ai_handoff.h"
#include "ai_prompt.h"
#include "env.h"
#include "growth.h"
#include "paths.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;

struct Desk : testing::Desk {
  // Each test's desk runs the fixture's developer() setup before any command is called.
  Desk() { fixture.developer(); }
};

// Scans; the report as the page got it.
json scanned(Harness& h) {
  auto a = h.call("scan_disk");
  EXPECT_TRUE(a) << a.error();
  // The answer is round-tripped through its text, so tests read it as the page would.
  return a ? json::parse(a->dump()) : json::object();
}

// The first item of the report with this selectability whose rule moves it whole.
json pick(const json& report, bool selectable) {
  for (const auto& item : report["items"])
    if (item["selectable"].get<bool>() == selectable && item["action"] == "trash") return item;
  ADD_FAILURE() << "no such item";
  return json::object();
}

std::string plan_of(const std::vector<std::pair<std::string, std::string>>& lines) {
  json plan = json::array();
  for (const auto& [id, action] : lines) plan.push_back({{"item_id", id}, {"action", action}});
  // Wraps the plan in a fenced block inside prose, the form a chat reply takes.
  return "Here is the plan:\n```json\n" + json{{"plan", plan}}.dump() + "\n```";
}

TEST(AiReview, NeedsAStoredReport) {
  Desk d;
  Harness h;
  // Checked in order: no stored report, a missing argument, then a poisoned report lock.
  EXPECT_EQ(Harness::error_of(h.call("ai_review", {{"text", "[]"}})), "Build the report first, then check the plan.");
  EXPECT_EQ(Harness::error_of(h.call("ai_review", json::object())),
            "invalid args `text` for command `ai_review`: command ai_review missing required key text");
  h.shared.last_report.poison();
  EXPECT_EQ(Harness::error_of(h.call("ai_review", {{"text", "[]"}})), kPoisoned);
}

TEST(AiReview, ReviewsAgainstTheScanAndStampsThePlan) {
  Desk d;
  Harness h;
  const json report = scanned(h);
  const json good = pick(report, true), kept = pick(report, false);
  // Removed first, so its presence afterwards proves the review wrote it.
  fs::remove(d.status_file());

  // One selectable id, one blocked id and a path that is no id: only the first is proposed, and
  // the other two are rejected.
  auto a = h.call("ai_review", {{"text", plan_of({{good["id"], "trash"}, {kept["id"], "trash"}, {"~/Documents", "trash"}})}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["propose_ids"], json::array({good["id"]}));
  EXPECT_EQ((*a)["propose_bytes"], good["size_bytes"]);
  EXPECT_EQ((*a)["rejected"], 2);
  // The second entry's note quotes the item's blocked reason when it has one, else the fixed
  // fallback.
  EXPECT_EQ((*a)["entries"][1]["note"],
            "Cannot be cleaned: " + (kept["blocked_reason"].is_string() ? kept["blocked_reason"].get<std::string>()
                                                                        : std::string("this item is guided or kept")));

  auto snap = growth::load_snapshot(data_dir());
  ASSERT_TRUE(snap);
  // The stamp carries the one proposed item and its bytes.
  EXPECT_GT(snap->plan_at, 0u);
  EXPECT_EQ(snap->plan_count, 1u);
  EXPECT_EQ(snap->plan_bytes, good["size_bytes"].get<std::uint64_t>());
  ASSERT_TRUE(fs::exists(d.status_file()));
  auto status = json::parse(testkit::read_file(d.status_file()));
  EXPECT_EQ(status["plan_item_count"], 1);
  EXPECT_EQ(status["plan_bytes"], good["size_bytes"]);

  // A reply with no plan is answered as such and stamps nothing.
  EXPECT_EQ(Harness::error_of(h.call("ai_review", {{"text", "No idea."}})),
            "Could not find a plan in that text. Ask Claude to reply with only the JSON plan.");
  // A count still at 1 shows the failed review left the snapshot as it was.
  EXPECT_EQ(growth::load_snapshot(data_dir())->plan_count, 1u);
}

TEST(AiReview, WithoutASnapshotWritesNothing) {
  Desk d;
  Harness h;
  Report r;
  // An empty report is stored without a scan, so no snapshot exists to stamp.
  ASSERT_TRUE(h.shared.last_report.set(r));
  auto a = h.call("ai_review", {{"text", "[]"}});
  ASSERT_TRUE(a) << a.error();
  // Exact key order of the empty review.
  EXPECT_EQ(a->dump(), R"({"entries":[],"propose_ids":[],"propose_bytes":0,"rejected":0})");
  EXPECT_FALSE(fs::exists(data_dir() / "last-scan.json"));
  EXPECT_FALSE(fs::exists(d.status_file()));
}

json trash_args(std::vector<std::string> ids, bool confirm = true) { return {{"ids", ids}, {"confirm", confirm}}; }

TEST(SecurityTrash, ChecksRunInOrderAndMoveNothing) {
  Desk d;
  Harness h;
  const std::string no_report = "Build the report and run the security review first.";
  const std::string no_flags = "Run the security review first. Only folders it flagged can be ticked.";
  // Empty ids and no confirmation still fail on the missing report, so that check comes first.
  EXPECT_EQ(Harness::error_of(h.call("security_trash", trash_args({}, false))), no_report);
  const json report = scanned(h);
  const json good = pick(report, true), kept = pick(report, false);
  // A fresh scan leaves no flags, so ticking is refused before any move.
  EXPECT_EQ(Harness::error_of(h.call("security_trash", trash_args({good["id"]}))), no_flags);

  // Both items are flagged, so the refusals below come from the ticks and arguments themselves.
  ASSERT_TRUE(h.shared.flagged_ids.set({kept["id"], good["id"]}));
  const fs::path place = expand(good["path"].get<std::string>(), d.fixture.home());
  const std::vector<std::pair<json, std::string>> refused = {
      {trash_args({good["id"]}, false), "Moving to the Trash needs your confirmation."},
      {trash_args({}), "Tick at least one folder first."},
      {trash_args({good["id"], "npm|~/never-flagged"}),
       "That folder was not in the security review (npm|~/never-flagged). Run the review again."},
      {json{{"ids", "x"}, {"confirm", true}}, "invalid args `ids` for command `security_trash`: invalid type: string \"x\", expected a sequence"},
  };
  // Each refusal leaves the selectable folder in place.
  for (const auto& [args, error] : refused) {
    SCOPED_TRACE(error);
    EXPECT_EQ(Harness::error_of(h.call("security_trash", args)), error);
    EXPECT_TRUE(fs::exists(place));
  }
  EXPECT_FALSE(fs::exists(data_dir() / "history.json"));

  // Only unselectable folders ticked: nothing is asked of the Trash, nothing recorded.
  auto a = h.call("security_trash", trash_args({kept["id"]}));
  ASSERT_TRUE(a) << a.error();
  // Nothing moved, so nothing is recorded and no cleanup id is given.
  EXPECT_TRUE((*a)["cleanup_id"].is_null());
  EXPECT_EQ((*a)["result"]["refused_all"], "None of the ticked folders can be moved. Protected folders are never touched.");
  EXPECT_EQ((*a)["review"]["rejected"], 1);
  EXPECT_FALSE(fs::exists(data_dir() / "history.json"));

  // Another long operation holds the guard.
  ASSERT_TRUE(h.shared.busy.set(true));
  EXPECT_EQ(Harness::error_of(h.call("security_trash", trash_args({good["id"]}))),
            "Another scan or clean is already running.");
  ASSERT_TRUE(h.shared.busy.set(false));
  h.shared.flagged_ids.poison();
  EXPECT_EQ(Harness::error_of(h.call("security_trash", trash_args({good["id"]}))), kPoisoned);
  // Busy is false again after the poisoned-flags failure, so the guard is released on that early
  // return.
  EXPECT_FALSE(h.shared.busy.get().value());
}

TEST(SecurityTrash, MovesAFlaggedFolderThatUndoPutsBack) {
  Desk d;
  Harness h;
  const json report = scanned(h);
  const json good = pick(report, true);
  const fs::path place = expand(good["path"].get<std::string>(), d.fixture.home());
  const auto before = testkit::tree_contents(place);
  ASSERT_TRUE(h.shared.flagged_ids.set({good["id"]}));
  h.events.clear();

  const auto t0 = now();
  // The same id ticked twice still yields one journal entry.
  auto a = h.call("security_trash", trash_args({good["id"], good["id"]}));
  ASSERT_TRUE(a) << a.error();
  const std::string id = (*a)["cleanup_id"];
  // The cleanup id is "c" followed by a number no smaller than the time taken before the call.
  EXPECT_TRUE(id.starts_with("c") && std::stoull(id.substr(1)) >= t0) << id;
  EXPECT_EQ((*a)["dry_run"], false);
  EXPECT_EQ((*a)["review"]["propose_ids"], json::array({good["id"]}));
  ASSERT_EQ((*a)["result"]["journal"].size(), 1u) << a->dump();
  EXPECT_FALSE(testkit::present(place));
  const std::string landed = (*a)["result"]["journal"][0]["trashed"];
  // The folder lands in the fixture home's .Trash.
  EXPECT_TRUE(landed.starts_with((d.fixture / ".Trash").string())) << landed;
  // Only the clean's progress events are sent.
  EXPECT_EQ(h.events.names(), std::vector<std::string>{"clean-progress"});
  EXPECT_FALSE(h.shared.busy.get().value());

  auto history = store::load_history(data_dir());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, id);
  auto undone = h.call("undo", {{"cleanupId", id}});
  ASSERT_TRUE(undone) << undone.error();
  // Undo by the recorded id puts back the same tree, file for file.
  EXPECT_EQ((*undone)["restored"], json::array({good["path"]}));
  EXPECT_EQ(testkit::tree_contents(place), before);
  // The flags stay until the next AI report, which asks for a new review.
  EXPECT_EQ(h.shared.flagged_ids.get().value(), std::vector<std::string>{good["id"]});
  // A new AI report clears the flags, so the same tick is refused and the restored folder stays.
  auto prepared = h.call("ai_prepare");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(Harness::error_of(h.call("security_trash", trash_args({good["id"]}))),
            "Run the security review first. Only folders it flagged can be ticked.");
  EXPECT_TRUE(testkit::present(place));
}

void age(const fs::path& p, int seconds) {
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= seconds;
  t[1] = t[0];
  // Sets the access and modification times back on the path itself, not on a link's target, so the
  // plan file reads as settled.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(AiPlanPoll, NoneBeforeAnAiReportThenEachFileOnce) {
  Desk d;
  Harness h;
  const std::string plan = R"({"report_id":"r42","plan":[{"item_id":"x","action":"keep"}]})";
  testkit::write_file(d.handoff() / "plan.json", plan);
  // Ten seconds old, so the poll below does not report it as partial.
  age(d.handoff() / "plan.json", 10);
  EXPECT_EQ(h.call("ai_plan_poll")->dump(), R"({"state":"none"})") << "no AI report since launch";

  ASSERT_TRUE(h.shared.ai_sent.set(AiSent{ai::SentReport{"r42", {}, {}}, std::nullopt}));
  // The first poll after the report id is set returns the file's text; the second returns none, as
  // the stamp now marks the file seen.
  EXPECT_EQ(h.call("ai_plan_poll")->dump(), nlohmann::ordered_json({{"state", "ready"}, {"message", plan}}).dump());
  EXPECT_EQ(h.call("ai_plan_poll")->dump(), R"({"state":"none"})");
  ASSERT_TRUE(h.shared.plan_seen.get().value().has_value());

  testkit::write_file(d.handoff() / "plan.json", plan);  // fresh: still being written perhaps
  // Rewritten just now, the file is new to the stamp but too fresh, so the poll says partial.
  EXPECT_EQ(h.call("ai_plan_poll")->dump(), R"({"state":"partial"})");

  h.shared.plan_seen.poison();
  // With the stamp poisoned, and then the sent table too, the poll fails both times.
  EXPECT_EQ(Harness::error_of(h.call("ai_plan_poll")), kPoisoned);
  h.shared.ai_sent.poison();
  EXPECT_EQ(Harness::error_of(h.call("ai_plan_poll")), kPoisoned);
}

TEST(AiHandoff, PlanAndOpen) {
  Desk d;
  Harness h;
  // Before anything is saved, both commands fail and nothing is opened.
  EXPECT_EQ(Harness::error_of(h.call("ai_handoff_plan")), "No plan.json in the handoff folder yet.");
  EXPECT_EQ(Harness::error_of(h.call("ai_handoff_open")), "Nothing saved yet.");
  EXPECT_EQ(d.opened(), "");

  testkit::write_file(d.handoff() / "plan.json", "anything, unchecked");
  auto text = h.call("ai_handoff_plan");
  ASSERT_TRUE(text) << text.error();
  // The plan file's text comes back as it is, without checking.
  EXPECT_EQ(*text, "anything, unchecked");

  auto opened = h.call("ai_handoff_open");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_NE(d.opened().find(d.handoff().string()), std::string::npos) << d.opened();

  // A link to a folder is opened too (opening only shows it).
  fs::rename(d.handoff(), d.fixture / "elsewhere");
  fs::create_directory_symlink(d.fixture / "elsewhere", d.handoff());
  EXPECT_TRUE(h.call("ai_handoff_open"));
}

TEST(AiHandoff, SaveWritesTheFilesAndClearsTheStamp) {
  Desk d;
  Harness h;
  // A stamp set before the save must be cleared by it.
  ASSERT_TRUE(h.shared.plan_seen.set(ai::PlanStamp{10, 20}));
  testkit::write_file(d.handoff() / "plan.json", "old plan");
  auto a = h.call("ai_handoff_save", {{"prompt", "PROMPT"}, {"reportJson", "{\"items\":[]}"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["folder"], d.handoff().string());
  EXPECT_EQ((*a)["clipboard"], ai::file_prompt("~/Dravelle-AI-Handoff", "PROMPT"));
  EXPECT_EQ((*a)["plain"], ai::web_prompt("{\"items\":[]}"));
  EXPECT_TRUE(testkit::read_file(d.handoff() / "prompt.txt").starts_with("PROMPT\nIf you can write files"));
  EXPECT_EQ(testkit::read_file(d.handoff() / "report.json"), "{\"items\":[]}");
  // Saving removes the old plan.json.
  EXPECT_FALSE(testkit::present(d.handoff() / "plan.json"));
  EXPECT_FALSE(h.shared.plan_seen.get().value().has_value());

  // A poisoned stamp does not fail the save.
  h.shared.plan_seen.poison();
  EXPECT_TRUE(h.call("ai_handoff_save", {{"prompt", "P"}, {"reportJson", "{}"}}));
  EXPECT_EQ(Harness::error_of(h.call("ai_handoff_save", {{"prompt", "P"}})),
            "invalid args `reportJson` for command `ai_handoff_save`: command ai_handoff_save missing required key "
            "reportJson");

  // The folder's name taken by a link: refused, and nothing written through it.
  fs::remove_all(d.handoff());
  fs::create_directories(d.fixture / "real");
  fs::create_directory_symlink(d.fixture / "real", d.handoff());
  EXPECT_EQ(Harness::error_of(h.call("ai_handoff_save", {{"prompt", "P"}, {"reportJson", "{}"}})),
            "The handoff folder name is taken by something else. Remove it and try again.");
  EXPECT_TRUE(fs::is_empty(d.fixture / "real"));
}

}  // namespace
}  // namespace dravelle::app
