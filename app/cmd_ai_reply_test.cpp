// Replies to the AI report on every road they come back by: pasted, asked, found in the hand-off folder, and the security move.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "env.h"
#include "fake_vantrel.h"
#include "llm.h"
#include "peers.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testkit::FakeVantrel;

const std::string kAlpha = "unity-project-library|~/Projects/Alpha/Library";
const std::string kRacer = "unity-project-library|~/Projects/Racer/Library";
const std::string kStalePlan =
    "This plan was made for an older report. Build or save the report again and ask Claude again.";
const std::string kStaleReview =
    "This review was made for an older report. Build the report again and ask Claude again.";

// A developer's home with two Unity projects under folder privacy, so that
// their libraries are the hidden folders: Alpha's, the larger, is the first.
// Claude answers through a local stand-in of the API with whatever `answers` set.
struct Desk : testing::Desk {
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
  testkit::ScopedEnv security_log{"DRAVELLE_FAKE_SECURITY_LOG", log_path("security.log").string()};
  std::mutex m;
  std::string reply;
  testkit::LoopbackServer api{[this](const testkit::HttpRequest&) {
    std::lock_guard lock(m);
    testkit::HttpResponse r;
    r.body = json{{"content", json::array({{{"type", "text"}, {"text", reply}}})}}.dump();
    return r;
  }};
  testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", api.url("/v1/messages")};

  Desk() {
    fixture.developer();
    fixture.tree("Projects/Alpha/Library/Extra", 6, 4096, 20);
    fixture.unity_project("Projects/Alpha", 20);
    store::Settings s;
    s.project_roots = testkit::kDeveloperProjects;
    s.privacy = "folders";
    s.api_enabled = true;
    s.consent_api = true;
    s.consent_vantrel = true;
    EXPECT_TRUE(store::save_settings(data_dir(), s));
    EXPECT_TRUE(llm::keychain_set("sk-ant-api03-test-key-0123456789abcdefXYZ"));
  }
  void answers(std::string text) {
    std::lock_guard lock(m);
    reply = std::move(text);
  }
  // Puts `text` in the hand-off folder as a plan file written 10 s ago.
  void plan_file(const std::string& text) {
    const fs::path p = handoff() / "plan.json";
    testkit::write_file(p, text);
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 10;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
};

std::string plan_for(const std::string& report_id, const std::vector<std::pair<std::string, std::string>>& lines) {
  json plan = json::array();
  for (const auto& [id, action] : lines) plan.push_back({{"item_id", id}, {"action", action}, {"risk", "low"}});
  return json{{"schema", "dravelle-plan/1"}, {"report_id", report_id}, {"plan", plan}}.dump();
}

std::string review_for(const std::vector<std::string>& ids, const std::string& report_id = "") {
  json flags = json::array();
  for (const auto& id : ids) flags.push_back({{"item_id", id}, {"severity", "high"}, {"note", "n"}});
  json review = {{"schema", "dravelle-review/1"}, {"summary", "s"}, {"flags", flags}};
  if (!report_id.empty()) review["report_id"] = report_id;
  return review.dump();
}

json ask_args(const std::string& kind) { return {{"transport", "api"}, {"kind", kind}}; }

TEST(AiReplies, AnAliasMeansWhatTheSentReportShowedWhateverWasScannedSince) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("ai_prepare"));
  const std::string id = h.shared.report_id.get().value();
  // Alpha is deleted and the Scan view scans again: Racer's library is now
  // the only hidden folder of the stored report, while the report text Claude
  // saw still calls Alpha's library the first.
  fs::remove_all(d.fixture / "Projects/Alpha");
  auto scan = h.call("scan_disk");
  ASSERT_TRUE(scan) << scan.error();
  std::string other;
  for (const auto& it : (*scan)["items"])
    if (it["selectable"] == true && !it["id"].get<std::string>().starts_with("unity-")) other = it["id"];
  ASSERT_FALSE(other.empty());
  const std::string plan = plan_for(id, {{"hidden-folder|#1", "trash"}});

  // A plan's first hidden folder is Alpha's library, which is no longer scanned.
  auto names_alpha_only = [&](const Answer& a) {
    ASSERT_TRUE(a) << a.error();
    const nlohmann::ordered_json review = a->contains("review") ? (*a)["review"] : *a;
    EXPECT_TRUE(review["propose_ids"].empty()) << review.dump();
    ASSERT_EQ(review["entries"].size(), 1u);
    EXPECT_EQ(review["entries"][0]["item_id"], kAlpha);
    EXPECT_EQ(review["entries"][0]["status"], "rejected");
  };
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"pasted plan", [&] { names_alpha_only(h.call("ai_review", {{"text", plan}})); }},
      {"plan from the hand-off folder",
       [&] {
         d.plan_file(plan);
         auto polled = h.call("ai_plan_poll");
         ASSERT_TRUE(polled) << polled.error();
         ASSERT_EQ((*polled)["state"], "ready") << polled->dump();
         names_alpha_only(h.call("ai_review", {{"text", (*polled)["message"].get<std::string>()}}));
       }},
      {"asked plan",
       [&] {
         d.answers(plan);
         names_alpha_only(h.call("ai_ask", ask_args("plan")));
       }},
      {"security review, then the move",
       [&] {
         d.answers(review_for({"hidden-folder|#1", other}));
         auto asked = h.call("ai_ask", ask_args("security"));
         ASSERT_TRUE(asked) << asked.error();
         EXPECT_EQ((*asked)["security"]["dropped"], 1);
         EXPECT_EQ(h.shared.flagged_ids.get().value(), std::vector<std::string>{other});
         EXPECT_EQ(Harness::error_of(h.call("security_trash", {{"ids", {kRacer}}, {"confirm", true}})),
                   "That folder was not in the security review (" + kRacer + "). Run the review again.");
       }},
  };
  for (const auto& [road, run] : roads) {
    SCOPED_TRACE(road);
    run();
    EXPECT_TRUE(testkit::present(d.fixture / "Projects/Racer/Library"));
  }

  // The compact list for Vantrel is made from the stored report when asked,
  // and numbers the hidden folders itself: there the first is Racer's.
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());
  const std::string keep_first = plan_for(id, {{"hidden-folder|#1", "keep"}});
  v.reply({{FakeVantrel::plain(200, json{{"ok", true}, {"answer", keep_first}}.dump())}});
  auto compact = h.call("ai_ask", {{"transport", "vantrel"}, {"kind", "plan"}});
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ((*compact)["review"]["entries"][0]["item_id"], kRacer);
}

TEST(AiReplies, AReplyMadeForAnotherReportIsRefusedOnEveryRoad) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("ai_prepare"));
  const std::string first = h.shared.report_id.get().value();
  // Racer's library grows past Alpha's, so the report built again numbers them the other way round.
  d.fixture.tree("Projects/Racer/Library/Extra", 12, 4096, 20);
  testkit::set_mtime_days_ago(d.fixture / "Projects/Racer/Library", 20);
  ASSERT_TRUE(h.call("ai_prepare"));
  const std::string second = h.shared.report_id.get().value();
  ASSERT_NE(first, second);
  const std::string plan = plan_for(first, {{"hidden-folder|#1", "keep"}, {"hidden-folder|#2", "trash"}});

  const std::vector<std::tuple<const char*, std::function<std::string()>, std::string>> roads = {
      {"pasted plan", [&] { return Harness::error_of(h.call("ai_review", {{"text", plan}})); }, kStalePlan},
      {"plan from the hand-off folder",
       [&] {
         d.plan_file(plan);
         auto polled = h.call("ai_plan_poll");
         return polled ? (*polled)["state"].get<std::string>() + ": " + (*polled)["message"].get<std::string>()
                       : polled.error();
       },
       "stale: " + kStalePlan},
      {"asked plan",
       [&] {
         d.answers(plan);
         return Harness::error_of(h.call("ai_ask", ask_args("plan")));
       },
       kStalePlan},
      {"asked security review",
       [&] {
         d.answers(review_for({"hidden-folder|#1"}, first));
         return Harness::error_of(h.call("ai_ask", ask_args("security")));
       },
       kStaleReview},
  };
  for (const auto& [road, run, expected] : roads) {
    SCOPED_TRACE(road);
    EXPECT_EQ(run(), expected);
  }
  EXPECT_TRUE(h.shared.flagged_ids.get().value().empty());

  // A plan made for the report of now is read with its numbering: the second is Alpha's.
  auto current = h.call("ai_review", {{"text", plan_for(second, {{"hidden-folder|#2", "trash"}})}});
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ((*current)["propose_ids"].dump(), json::array({kAlpha}).dump());
}

}  // namespace
}  // namespace dravelle::app
