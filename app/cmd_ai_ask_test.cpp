#include "cmd_ai_ask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env.h"
#include "fake_vantrel.h"
#include "growth.h"
#include "llm.h"
#include "peers.h"
#include "store.h"
#include "test_desk.h"
#include "wspace.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testkit::FakeVantrel;

const std::string kNeedConsent = "Please agree on the consent screen first.";
const std::string kNeedApiMode = "Please turn on API key mode and agree on the consent screen first.";
const std::string kNotRunning =
    "Vantrel not found: its ask file is there but nothing answers. Open Vantrel, then try again.";
const std::string kApiKey = "sk-ant-api03-test-key-0123456789abcdefXYZ";

// A developer's home, the keychain and Finder stand-ins behind the fixed-tool seam.
struct Desk : testing::Desk {
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
  testkit::ScopedEnv security_log{"DRAVELLE_FAKE_SECURITY_LOG", log_path("security.log").string()};
  Desk() { fixture.developer(); }

  void settings(bool cli, bool api, bool vantrel, bool api_enabled) const {
    store::Settings s;
    s.consent_cli = cli;
    s.consent_api = api;
    s.consent_vantrel = vantrel;
    s.api_enabled = api_enabled;
    ASSERT_TRUE(store::save_settings(data_dir(), s));
  }
};

// Builds the AI report; the report as the page got it.
json prepared(Harness& h) {
  auto a = h.call("ai_prepare");
  EXPECT_TRUE(a) << a.error();
  return a ? json::parse(a->dump())["report"] : json::object();
}

// The last item of `report` that can be selected and is moved to the Trash; null when there is none.
json last_trashable(const json& report) {
  json found;
  for (const auto& item : report["items"])
    if (item["selectable"].get<bool>() && item["action"] == "trash") found = item;
  return found;
}

json ask_args(const std::string& transport, const std::string& kind) {
  return {{"transport", transport}, {"kind", kind}};
}

// Vantrel's answer to every question: `answer` as the reply's answer text.
void vantrel_answers(FakeVantrel& v, const std::string& answer) {
  v.reply({{FakeVantrel::plain(200, json{{"ok", true}, {"answer", answer}}.dump())}});
}

TEST(AiAsk, RefusalsComeInOrderAndLeaveTheGuardFree) {
  Desk d;
  Harness h;
  FakeVantrel running;
  struct Row {
    const char* label;
    bool cli, api, vantrel, api_enabled;
    json args;
    std::function<void()> before;
    std::string expected;
  };
  auto nothing = [] {};
  const Row rows[] = {
      {"no report: composing comes first", true, true, true, true, ask_args("telegram", "why"), nothing,
       "Build the report first."},
      {"cli before consent", false, true, true, true, ask_args("cli", "why"), nothing, kNeedConsent},
      {"api with consent, mode off", true, true, true, false, ask_args("api", "why"), nothing, kNeedApiMode},
      {"api with mode on, no consent", true, false, true, true, ask_args("api", "why"), nothing, kNeedApiMode},
      {"vantrel before consent", true, true, false, true, ask_args("vantrel", "why"),
       [&] { running.write_endpoint(d.fixture.home()); }, kNeedConsent},
      {"vantrel not running", false, false, true, false, ask_args("vantrel", "why"),
       [&] {
         std::uint16_t closed;
         {
           FakeVantrel gone;
           closed = gone.port();
         }
         testkit::write_vantrel_endpoint(d.fixture.home(), R"({"version":1,"port":)" + std::to_string(closed) +
                                                               R"(,"token":"abcdefghijklmnop"})");
       },
       kNotRunning},
      {"vantrel without its file", false, false, true, false, ask_args("vantrel", "why"),
       [&] { fs::remove(d.fixture / ".orvanta/vantrel-ask.json"); },
       "Vantrel not found. Open Vantrel (a version that supports Ask from other apps), then try again."},
      {"unknown transport", true, true, true, true, ask_args("Cli", "why"), nothing, "Unknown way to ask Claude."},
      {"unknown kind", true, true, true, true, ask_args("cli", "poem"), nothing, "Unknown question."},
      {"another long operation runs", true, true, true, true, ask_args("cli", "why"),
       [&] { ASSERT_TRUE(h.shared.busy.set(true)); }, "Another scan or clean is already running."},
  };
  bool have_report = false;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    d.settings(r.cli, r.api, r.vantrel, r.api_enabled);
    r.before();
    EXPECT_EQ(Harness::error_of(h.call("ai_ask", r.args)), r.expected);
    if (r.expected == "Another scan or clean is already running.") {
      ASSERT_TRUE(h.shared.busy.set(false));
    } else {
      EXPECT_FALSE(h.shared.busy.get().value()) << "the guard is free again";
    }
    if (!have_report) {
      prepared(h);
      have_report = true;
    }
  }
  EXPECT_TRUE(running.requests().empty()) << "no question was sent";
  EXPECT_EQ(d.log_text("security.log"), "") << "the keychain was never asked";
}

TEST(AiAsk, EachTransportAnswersTheComposedPromptCleaned) {
  Desk d;
  d.settings(true, true, true, true);
  Harness h;
  prepared(h);
  const std::string prompt = h.call("ai_compose", {{"kind", "why"}, {"transport", "cli"}})->get<std::string>();
  const std::string vantrel_prompt =
      h.call("ai_compose", {{"kind", "why"}, {"transport", "vantrel"}})->get<std::string>();

  // The Claude tool (the fake answers "Answer to: " and the prompt).
  d.fixture.link(".local/bin/claude", testkit::fake_claude());
  auto a = h.call("ai_ask", ask_args("cli", "why"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["kind"], "why");
  EXPECT_EQ((*a)["text"], ai::clean_answer("Answer to: " + prompt));
  EXPECT_TRUE((*a)["review"].is_null());
  EXPECT_TRUE((*a)["security"].is_null());

  // Vantrel: the Vantrel prompt goes out, the answer comes back without its tabs and carriage returns.
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());
  vantrel_answers(v, "\t Caches can go.\r\nLogs too. ");
  a = h.call("ai_ask", ask_args("vantrel", "why"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(), R"({"kind":"why","text":"Caches can go.\nLogs too.","review":null,"security":null})");
  ASSERT_EQ(v.requests().size(), 1u);
  const std::string body = vantrel::request_body(trim_white_space(vantrel_prompt), 120);
  EXPECT_EQ(v.requests()[0].substr(v.requests()[0].size() - std::min(body.size(), v.requests()[0].size())), body);

  // The API with the saved key; the key never stands in a process's arguments.
  testkit::LoopbackServer api([](const testkit::HttpRequest&) {
    testkit::HttpResponse r;
    r.body = R"({"content":[{"type":"text","text":"From the API."}]})";
    return r;
  });
  testkit::ScopedEnv url("DRAVELLE_ANTHROPIC_URL", api.url("/v1/messages"));
  ASSERT_TRUE(llm::keychain_set(kApiKey));
  testkit::ArgvWatch watch(kApiKey);
  a = h.call("ai_ask", ask_args("api", "why"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["text"], "From the API.");
  EXPECT_TRUE(watch.finish().empty());
  EXPECT_GT(watch.scans(), 0u);
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].body, llm::api_body(store::Settings().ai_model, prompt));
  EXPECT_FALSE(h.shared.busy.get().value());
}

TEST(AiAsk, TransportErrorsAreTheAnswerUnchanged) {
  Desk d;
  d.settings(true, true, true, true);
  Harness h;
  prepared(h);
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());
  v.reply({{FakeVantrel::plain(409, R"({"ok":false,"error":{"code":"timeout"}})")}});
  EXPECT_EQ(Harness::error_of(h.call("ai_ask", ask_args("vantrel", "why"))),
            "Vantrel is busy right now. Try again in a moment.");
  EXPECT_EQ(Harness::error_of(h.call("ai_ask", ask_args("cli", "why"))), llm::kNoClaudeText);
  EXPECT_EQ(Harness::error_of(h.call("ai_ask", ask_args("api", "why"))), "No API key is saved. Add it in Settings.");
  EXPECT_FALSE(h.shared.busy.get().value());
}

TEST(AiAsk, PlanIsReviewedCutAndStamped) {
  Desk d;
  d.settings(false, false, true, false);
  Harness h;
  const json report = prepared(h);
  const json good = last_trashable(report);
  ASSERT_FALSE(good.is_null());
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());

  // 30,000 characters: the plan, then prose.
  const std::string plan = json{{"plan", json::array({{{"item_id", good["id"]}, {"action", "trash"}}})}}.dump();
  std::string answer = plan + "\n";
  while (answer.size() < 30000) answer += "x";
  answer.resize(30000);
  vantrel_answers(v, answer);
  fs::remove(d.status_file());
  auto a = h.call("ai_ask", ask_args("vantrel", "plan"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["text"], answer.substr(0, 20000));
  EXPECT_EQ((*a)["review"]["propose_ids"], json::array({good["id"]}));
  EXPECT_TRUE((*a)["security"].is_null());
  const auto snap = growth::load_snapshot(data_dir());
  ASSERT_TRUE(snap);
  EXPECT_GT(snap->plan_at, 0u);
  EXPECT_EQ(snap->plan_count, 1u);
  EXPECT_EQ(snap->plan_bytes, good["size_bytes"].get<std::uint64_t>());
  EXPECT_TRUE(fs::exists(d.status_file()));

  // Without a snapshot nothing is written; a reply without a plan is the review's error.
  fs::remove(data_dir() / "last-scan.json");
  fs::remove(d.status_file());
  a = h.call("ai_ask", ask_args("vantrel", "plan"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(data_dir() / "last-scan.json"));
  EXPECT_FALSE(fs::exists(d.status_file()));
  vantrel_answers(v, "I would rather not.");
  EXPECT_EQ(Harness::error_of(h.call("ai_ask", ask_args("vantrel", "plan"))),
            "Could not find a plan in that text. Ask Claude to reply with only the JSON plan.");
}

// A new user's first plan: the Claude tool stand-in, asked about a scanned
// developer home, proposes every item the scan calls safe and can clean, largest first.
TEST(AiAsk, ClaudeStandInProposesTheSafeItemsOfAScannedHome) {
  Desk d;
  d.settings(true, false, false, false);
  d.fixture.link(".local/bin/claude", testkit::platform_dir() / "claude");
  Harness h;
  const json report = prepared(h);
  std::vector<std::string> safe;
  std::uint64_t last_size = UINT64_MAX;
  for (const auto& item : report["items"]) {
    const bool is_safe = item["verdict"].get<std::string>().starts_with("safe");
    if (!is_safe || !item["selectable"].get<bool>()) continue;
    ASSERT_LE(item["size_bytes"].get<std::uint64_t>(), last_size) << "the report lists largest first";
    last_size = item["size_bytes"].get<std::uint64_t>();
    safe.push_back(item["id"]);
  }
  ASSERT_GE(safe.size(), 4u) << report.dump();

  auto a = h.call("ai_ask", ask_args("cli", "plan"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["review"]["propose_ids"], json(safe)) << (*a)["text"];
  EXPECT_EQ((*a)["review"]["rejected"], 0);
}

TEST(AiAsk, SecurityReviewKeepsTheFlagsThatSecurityTrashAccepts) {
  Desk d;
  d.settings(false, false, true, false);
  Harness h;
  const json report = prepared(h);
  const json good = last_trashable(report);
  ASSERT_FALSE(good.is_null());
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());

  // A failed review leaves the earlier flags as they were.
  ASSERT_TRUE(h.shared.flagged_ids.set({"earlier"}));
  vantrel_answers(v, "no review here");
  EXPECT_EQ(Harness::error_of(h.call("ai_ask", ask_args("vantrel", "security"))),
            "The reply did not contain a review.");
  EXPECT_EQ(h.shared.flagged_ids.get().value(), std::vector<std::string>{"earlier"});

  const json review = {{"summary", "one risk"},
                       {"flags", json::array({{{"item_id", good["id"]}, {"severity", "high"}, {"note", "old"}}})}};
  vantrel_answers(v, "Review:\n" + review.dump());
  auto a = h.call("ai_ask", ask_args("vantrel", "security"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["text"], "");
  EXPECT_TRUE((*a)["review"].is_null());
  EXPECT_EQ((*a)["security"]["flags"][0]["item_id"], good["id"]);
  EXPECT_EQ(h.shared.flagged_ids.get().value(), std::vector<std::string>{good["id"]});

  auto moved = h.call("security_trash", {{"ids", {good["id"]}}, {"confirm", true}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["review"]["propose_ids"], json::array({good["id"]}));
}

TEST(AiConsent, StoresEachTransportAndRefusesOthers) {
  Desk d;
  Harness h;
  for (const char* t : {"cli", "api", "vantrel"}) {
    SCOPED_TRACE(t);
    auto a = h.call("ai_consent", {{"transport", t}, {"yes", true}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_null());
  }
  auto s = store::load_settings(data_dir());
  EXPECT_TRUE(s.consent_cli && s.consent_api && s.consent_vantrel);
  EXPECT_FALSE(s.api_enabled) << "consent to the API is stored even while API mode is off";
  ASSERT_TRUE(h.call("ai_consent", {{"transport", "api"}, {"yes", false}}));
  EXPECT_FALSE(store::load_settings(data_dir()).consent_api);

  const auto before = testkit::read_file(data_dir() / "settings.json");
  EXPECT_EQ(Harness::error_of(h.call("ai_consent", {{"transport", "email"}, {"yes", true}})),
            "Unknown way to ask Claude.");
  EXPECT_EQ(Harness::error_of(h.call("ai_consent", {{"transport", "cli"}})),
            "invalid args `yes` for command `ai_consent`: command ai_consent missing required key yes");
  EXPECT_EQ(testkit::read_file(data_dir() / "settings.json"), before);
}

TEST(AiTransports, ReportsWhatIsThereWithoutAskingTheKeychainInVain) {
  Desk d;
  Harness h;
  auto a = h.call("ai_transports");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(),
            R"({"cli_found":false,"api_enabled":false,"api_key_saved":false,"model":"claude-sonnet-4-5",)"
            R"("consent_cli":false,"consent_api":false,"consent_vantrel":false,"vantrel":{"state":"not_found",)"
            R"("message":"Vantrel not found. Open Vantrel (a version that supports Ask from other apps), then try )"
            R"(again."},"privacy":"standard","remind_days":0})");
  ASSERT_TRUE(llm::keychain_set(kApiKey));
  const std::string saved_log = d.log_text("security.log");
  a = h.call("ai_transports");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["api_key_saved"], false);
  EXPECT_EQ(d.log_text("security.log"), saved_log) << "API mode off: the keychain is not asked";

  d.settings(true, false, true, true);
  d.fixture.link(".local/bin/claude", testkit::fake_claude());
  FakeVantrel v;
  v.write_endpoint(d.fixture.home());
  a = h.call("ai_transports");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["cli_found"], true);
  EXPECT_EQ((*a)["api_enabled"], true);
  EXPECT_EQ((*a)["api_key_saved"], true);
  EXPECT_EQ((*a)["consent_cli"], true);
  EXPECT_EQ((*a)["consent_vantrel"], true);
  EXPECT_EQ((*a)["vantrel"].dump(), R"({"state":"ready","message":"Vantrel is running on this Mac."})");
  EXPECT_TRUE(v.requests().empty()) << "the probe only connects";
}

TEST(AiWays, SixWaysAndTheirTexts) {
  Harness h;
  auto a = h.call("ai_ways");
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ((*a)["ways"].size(), 6u);
  EXPECT_EQ((*a)["ways"][0].dump(),
            R"({"id":"ask_claude","label":"Ask my Claude","subtext":"Runs the Claude on this Mac in the background )"
            R"(and shows the answer here in this app. Nothing opens. Uses your own Claude plan.","tooltip":"Asks the )"
            R"(Claude already installed on this Mac. The answer appears in this app. No browser, no copy and paste.",)"
            R"("answer_in_app":true,"opens_browser":false})");
  EXPECT_EQ((*a)["first_run_hint"],
            "Two kinds of buttons. Ask buttons answer right here in this app, nothing opens. Send buttons open "
            "another window (Claude in your browser, or Vantrel): you paste the prompt there and bring the reply "
            "back here.");
  EXPECT_EQ((*a)["group_ask"], "Ask here: the answer comes back into this app");
  EXPECT_EQ((*a)["group_send"], "Send elsewhere: opens another window, you paste and bring the reply back");
  std::vector<std::string> keys;
  for (auto it = a->begin(); it != a->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ways", "first_run_hint", "group_ask", "group_send"}));
}

TEST(OpenClaude, OpensTheNewChatPage) {
  Desk d;
  Harness h;
  auto a = h.call("open_claude");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  EXPECT_EQ(d.opened(), std::string(kClaudeNewChat) + "\n");
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(Harness::error_of(h.call("open_claude")).empty());
}

}  // namespace
}  // namespace dravelle::app
