// Replies to the AI report on every road they come back by: pasted, asked, found in the hand-off folder, and the security move.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ai_plan.h"
#include "ai_prompt.h"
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
const std::string kKey = "sk-ant-api03-test-key-0123456789abcdefXYZ";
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
  int status = 200;  // any other: `reply` is the whole body
  testkit::LoopbackServer api{[this](const testkit::HttpRequest&) {
    std::lock_guard lock(m);
    testkit::HttpResponse r;
    r.status = status;
    r.body = status != 200 ? reply : json{{"content", json::array({{{"type", "text"}, {"text", reply}}})}}.dump();
    return r;
  }};
  testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", api.url("/v1/messages")};

  explicit Desk(const std::string& home_name = "home") : testing::Desk(home_name) {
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
    EXPECT_TRUE(llm::keychain_set(kKey));
  }
  void answers(std::string text, int with_status = 200) {
    std::lock_guard lock(m);
    reply = std::move(text);
    status = with_status;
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
  const std::string id = h.shared.ai_sent.get().value().table.report_id;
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
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"pasted plan", [&] { names_alpha_only(h.call("ai_review", {{"text", plan}})); }},
      {"plan asked through Vantrel's compact list",
       [&] {
         v.reply({{FakeVantrel::plain(200, json{{"ok", true}, {"answer", plan}}.dump())}});
         names_alpha_only(h.call("ai_ask", {{"transport", "vantrel"}, {"kind", "plan"}}));
       }},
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
}

// The person builds the AI report, scans again in the Scan view (which numbers
// the hidden folders otherwise), then asks Vantrel with its compact list:
// "hidden-folder|#1" is the folder the list showed as the first, whichever
// road the reply comes back by.
TEST(AiReplies, TheCompactListNumbersItsFoldersAsTheSentReportDoes) {
  Desk d;
  d.fixture.unity_project("Projects/Zeta", 20);
  d.fixture.tree("Projects/Zeta/Library/Extra", 20, 1'000'000, 20);
  testkit::set_mtime_days_ago(d.fixture / "Projects/Zeta/Library", 20);
  const std::string zeta = "unity-project-library|~/Projects/Zeta/Library";
  Harness h;
  ASSERT_TRUE(h.call("ai_prepare"));
  d.fixture.tree("Projects/Alpha/Library/More", 40, 1'000'000, 20);
  testkit::set_mtime_days_ago(d.fixture / "Projects/Alpha/Library", 20);
  ASSERT_TRUE(h.call("scan_disk"));

  auto list = h.call("ai_compose", {{"kind", "plan"}, {"transport", "vantrel"}});
  ASSERT_TRUE(list) << list.error();
  const std::string text = list->get<std::string>();
  const auto at = text.find("hidden-folder|#1 | ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string first_line = text.substr(at, text.find('\n', at) - at);

  const std::string plan = json{{"plan", json::array({{{"item_id", "hidden-folder|#1"}, {"action", "trash"}}})}}.dump();
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());
  auto review_of = [](const Answer& a) {
    EXPECT_TRUE(a) << a.error();
    return !a ? nlohmann::ordered_json() : a->contains("review") ? (*a)["review"] : *a;
  };
  const std::vector<std::pair<const char*, std::function<nlohmann::ordered_json()>>> roads = {
      {"pasted", [&] { return review_of(h.call("ai_review", {{"text", plan}})); }},
      {"found in the hand-off folder",
       [&] {
         d.plan_file(plan);
         auto polled = h.call("ai_plan_poll");
         EXPECT_TRUE(polled && (*polled)["state"] == "ready");
         return review_of(h.call("ai_review", {{"text", polled ? (*polled)["message"].get<std::string>() : ""}}));
       }},
      {"asked through Vantrel",
       [&] {
         v.reply({{FakeVantrel::plain(200, json{{"ok", true}, {"answer", plan}}.dump())}});
         return review_of(h.call("ai_ask", {{"transport", "vantrel"}, {"kind", "plan"}}));
       }},
      {"asked through the API",
       [&] {
         d.answers(plan);
         return review_of(h.call("ai_ask", ask_args("plan")));
       }},
  };
  for (const auto& [road, run] : roads) {
    SCOPED_TRACE(road);
    const auto review = run();
    ASSERT_EQ(review["entries"].size(), 1u) << review.dump();
    const auto& entry = review["entries"][0];
    EXPECT_EQ(entry["item_id"], zeta);
    EXPECT_EQ(entry["status"], "propose");
    EXPECT_TRUE(first_line.starts_with("hidden-folder|#1 | Large folder 1 | " +
                                       ai::size_text(entry["size_bytes"].get<std::uint64_t>()) + " | "))
        << first_line;
  }
}

// Claude's reply through the API may spell the key with JSON escapes, which
// reading a plan or a review decodes once more: no text of any answer holds
// the key, decoded or spelled so.
TEST(AiReplies, NoAnswerOfAnApiQuestionHoldsTheKeyHoweverItIsSpelled) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("ai_prepare"));
  // The key with its "t" written as the escape a JSON string may hold.
  std::string spelled = kKey;
  spelled.replace(spelled.find("test"), 1, "\\u0074");
  // The key with every character so written: a text cut inside it shows no
  // whole key, yet a reader decoding the escapes gets its first part.
  std::string escaped;
  for (unsigned char c : kKey) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    escaped += buf;
  }
  auto as_json = [](const json& v) { return v.dump(); };
  struct Row {
    const char* label;
    const char* kind;
    int status;
    std::string reply;
  };
  const Row rows[] = {
      {"plan: the reason", "plan", 200,
       R"({"plan":[{"item_id":"hidden-folder|#1","action":"keep","reason":"mine is )" + spelled + R"("}]})"},
      {"plan: an id not in the scan", "plan", 200,
       R"({"plan":[{"item_id":"x|)" + spelled + R"(","action":"trash"}]})"},
      // Only the entry's id, cut to 200 characters, ends in the start of the key.
      {"plan: an id cut inside the key", "plan", 200,
       R"({"plan":[{"item_id":")" + std::string(190, 'x') + kKey.substr(0, 12) + R"(-more","action":"trash"}]})"},
      {"security review: summary and note", "security", 200,
       R"({"summary":")" + spelled + R"(","flags":[{"item_id":"hidden-folder|#1","note":")" + spelled + R"("}]})"},
      {"plain answer", "why", 200, "Your key is " + spelled},
      // Cleaning the answer takes the tab out.
      {"plain answer, a tab inside the key", "why", 200, "Your key is " + kKey.substr(0, 10) + "\t" + kKey.substr(10)},
      {"the API's error, escaped twice", "why", 500,
       R"({"error":{"message":"bad )" + std::string("sk-ant-api03-\\\\u0074") + kKey.substr(14) + R"("}})"},

      // Each text below is cut to its length inside the escaped key.
      {"the API's error cut to 300 characters", "why", 500,
       as_json({{"error", {{"message", std::string(250, 'x') + escaped}}}})},
      {"plan: a reason cut to 300 characters", "plan", 200,
       as_json({{"plan", {{{"item_id", "hidden-folder|#1"}, {"action", "keep"}, {"reason", std::string(280, 'x') + escaped}}}}})},
      {"plan: an id not in the scan cut to 200 characters", "plan", 200,
       as_json({{"plan", {{{"item_id", std::string(190, 'x') + escaped}, {"action", "trash"}}}}})},
      {"security review: a note cut to 300 characters", "security", 200,
       as_json({{"summary", "s"}, {"flags", {{{"item_id", "hidden-folder|#1"}, {"note", std::string(280, 'x') + escaped}}}}})},
      {"security review: the summary cut to 600 characters", "security", 200,
       as_json({{"summary", std::string(580, 'x') + escaped}, {"flags", json::array()}})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    d.answers(r.reply, r.status);
    auto a = h.call("ai_ask", ask_args(r.kind));
    std::vector<std::string> texts;
    if (!a) texts.push_back(a.error());
    std::function<void(const nlohmann::ordered_json&)> collect = [&](const nlohmann::ordered_json& v) {
      if (v.is_string()) texts.push_back(v.get<std::string>());
      if (v.is_structured())
        for (const auto& m : v) collect(m);
    };
    if (a) collect(*a);
    bool hidden = false;
    for (const auto& t : texts) {
      EXPECT_EQ(t.find(kKey), std::string::npos) << t;
      EXPECT_EQ(t.find(spelled), std::string::npos) << t;
      EXPECT_EQ(t.find(escaped.substr(0, 6 * llm::kKeyPartHidden)), std::string::npos) << t;
      hidden = hidden || t.find("[API key]") != std::string::npos;
    }
    EXPECT_TRUE(hidden) << (a ? a->dump() : a.error());
  }
}

// A home folder named after its user, with a Unity project named after them
// too: every text for Claude shows that project's id with "<user>" in place of
// the name, and a reply naming it so means the project on every road. Once a
// second project's own name is "<user>-game", that id stands for two items:
// it is refused on every road, saying why.
TEST(AiReplies, AnIdWithTheUserNameTakenOutNamesTheItemBehindIt) {
  Desk d("devuser");
  ASSERT_TRUE(store::update_settings(data_dir(), [](store::Settings& s) -> Status {
    s.privacy = "standard";
    return {};
  }));
  d.fixture.unity_project("Projects/devuser-game", 20);
  const std::string real = "unity-project-library|~/Projects/devuser-game/Library";
  const std::string shown = "unity-project-library|~/Projects/<user>-game/Library";
  Harness h;
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());

  // The first entry or flag each road reads a reply naming `shown` as.
  auto on_every_road = [&]() {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    auto prep = h.call("ai_prepare");
    EXPECT_TRUE(prep) << prep.error();
    if (!prep) return out;
    EXPECT_NE((*prep)["report_json"].get<std::string>().find("\"" + shown + "\""), std::string::npos);
    EXPECT_EQ((*prep)["report_json"].get<std::string>().find("devuser"), std::string::npos);
    auto list = h.call("ai_compose", {{"kind", "plan"}, {"transport", "vantrel"}});
    EXPECT_TRUE(list && list->get<std::string>().find(shown + " | ") != std::string::npos);
    const std::string plan = plan_for(h.shared.ai_sent.get().value().table.report_id, {{shown, "trash"}});
    auto first = [&](const std::string& road, const Answer& a, const char* key, const char* list_key) {
      EXPECT_TRUE(a) << road << ": " << a.error();
      if (!a) return;
      const auto& holder = key ? (*a)[key] : *a;
      out.emplace_back(road, holder[list_key].empty() ? nlohmann::ordered_json() : holder[list_key][0]);
    };
    first("pasted plan", h.call("ai_review", {{"text", plan}}), nullptr, "entries");
    d.plan_file(plan);
    auto polled = h.call("ai_plan_poll");
    EXPECT_TRUE(polled && (*polled)["state"] == "ready");
    first("plan found in the hand-off folder",
          h.call("ai_review", {{"text", polled ? (*polled)["message"].get<std::string>() : ""}}), nullptr, "entries");
    d.answers(plan);
    first("plan asked through the API", h.call("ai_ask", ask_args("plan")), "review", "entries");
    v.reply({{FakeVantrel::plain(200, json{{"ok", true}, {"answer", plan}}.dump())}});
    first("plan asked through Vantrel", h.call("ai_ask", {{"transport", "vantrel"}, {"kind", "plan"}}), "review",
          "entries");
    d.answers(review_for({shown}));
    first("security review", h.call("ai_ask", ask_args("security")), "security", "flags");
    return out;
  };

  for (const auto& [road, entry] : on_every_road()) {
    SCOPED_TRACE(road);
    EXPECT_EQ(entry["item_id"], real) << entry.dump();
    if (entry.contains("status")) {
      EXPECT_EQ(entry["status"], "propose");
    }
    if (entry.contains("can_trash")) {
      EXPECT_EQ(entry["can_trash"], true);
    }
  }
  auto moved = h.call("security_trash", {{"ids", {real}}, {"confirm", true}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(testkit::present(d.fixture / "Projects/devuser-game/Library"));

  d.fixture.unity_project("Projects/devuser-game", 20);
  d.fixture.unity_project("Projects/<user>-game", 20);
  for (const auto& [road, entry] : on_every_road()) {
    SCOPED_TRACE(road);
    EXPECT_EQ(entry["item_id"], shown) << entry.dump();
    EXPECT_EQ(entry["name"], ai::kUnclearName);
    if (entry.contains("status")) {
      EXPECT_EQ(entry["status"], "rejected");
      EXPECT_EQ(entry["note"], ai::kUnclearNote);
    } else {
      EXPECT_EQ(entry["can_trash"], false);
      EXPECT_EQ(entry["why_not"], ai::kUnclearNote);
    }
  }
  auto refused = h.call("security_trash", {{"ids", {shown}}, {"confirm", true}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["review"]["entries"][0]["note"], ai::kUnclearNote);
  EXPECT_TRUE(testkit::present(d.fixture / "Projects/devuser-game/Library"));
  EXPECT_TRUE(testkit::present(d.fixture / "Projects/<user>-game/Library"));
}

// Under folder privacy the AI report numbers the hidden folders by size; a
// reply to the first report, read through the second one's numbering, would
// mean other folders than it says.
TEST(AiReplies, AReplyMadeForAnotherReportIsRefusedOnEveryRoad) {
  Desk d;
  Harness h;
  ASSERT_TRUE(h.call("ai_prepare"));
  const std::string first = h.shared.ai_sent.get().value().table.report_id;
  // Racer's library grows past Alpha's, so the report built again numbers them the other way round.
  d.fixture.tree("Projects/Racer/Library/Extra", 12, 4096, 20);
  testkit::set_mtime_days_ago(d.fixture / "Projects/Racer/Library", 20);
  ASSERT_TRUE(h.call("ai_prepare"));
  const std::string second = h.shared.ai_sent.get().value().table.report_id;
  ASSERT_NE(first, second);
  const std::string plan = plan_for(first, {{"hidden-folder|#1", "keep"}, {"hidden-folder|#2", "trash"}});
  const std::string review = review_for({"hidden-folder|#1"}, first);

  // However the prose around the JSON holds braces, the reply still names the
  // first report. Each wrapping has a length of its own, so that the hand-off
  // polling takes every plan file for a new one.
  using Wrap = std::function<std::string(const std::string&)>;
  const std::string note = "Note: I kept the folder you marked {important}.";
  const std::vector<std::pair<const char*, Wrap>> wrappings = {
      {"the JSON alone", [](const std::string& j) { return j; }},
      {"a brace in the prose after", [&](const std::string& j) { return "Here it is:\n" + j + "\n" + note; }},
      {"a brace in the prose before", [&](const std::string& j) { return note + "\n" + j; }},
      {"braces before and after", [&](const std::string& j) { return "{Draft} " + j + " " + note; }},
      {"a fenced block", [&](const std::string& j) { return note + "\n```json\n" + j + "\n```\nSee {above}."; }},
  };
  const std::vector<std::tuple<const char*, std::function<std::string(const Wrap&)>, std::string>> roads = {
      {"pasted plan", [&](const Wrap& w) { return Harness::error_of(h.call("ai_review", {{"text", w(plan)}})); },
       kStalePlan},
      {"plan from the hand-off folder",
       [&](const Wrap& w) {
         d.plan_file(w(plan));
         auto polled = h.call("ai_plan_poll");
         return polled ? (*polled)["state"].get<std::string>() + ": " + (*polled)["message"].get<std::string>()
                       : polled.error();
       },
       "stale: " + kStalePlan},
      {"asked plan",
       [&](const Wrap& w) {
         d.answers(w(plan));
         return Harness::error_of(h.call("ai_ask", ask_args("plan")));
       },
       kStalePlan},
      {"asked security review",
       [&](const Wrap& w) {
         d.answers(w(review));
         return Harness::error_of(h.call("ai_ask", ask_args("security")));
       },
       kStaleReview},
  };
  for (const auto& [wrapping, wrap] : wrappings) {
    for (const auto& [road, run, expected] : roads) {
      SCOPED_TRACE(std::string(road) + ", " + wrapping);
      EXPECT_EQ(run(wrap), expected);
    }
  }
  EXPECT_TRUE(h.shared.flagged_ids.get().value().empty());

  // A plan made for the report of now is read with its numbering: the second is Alpha's.
  auto current = h.call("ai_review", {{"text", plan_for(second, {{"hidden-folder|#2", "trash"}})}});
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ((*current)["propose_ids"].dump(), json::array({kAlpha}).dump());
}

}  // namespace
}  // namespace dravelle::app
