#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_plan.h"
#include "ai_prompt.h"
#include "ai_report.h"
#include "ai_security.h"
#include "fixture_home.h"
#include "llm_cli.h"
#include "process.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using nlohmann::json;
using namespace std::chrono_literals;

// The opening of every plain answer; matching it at position 0 shows a plain reply came back.
constexpr const char* kStandinLine = "This is Dravelle's local stand-in for the Claude tool";

// The id has the form "rule|path". For example, "npm|~/.npm" gives rule "npm" and path "~/~/.npm",
// because "~/" is put in front of everything after the first '|'.
Item item(std::string id, std::uint64_t size, std::string verdict, bool selectable) {
  Item i;
  i.id = id;
  i.rule = id.substr(0, id.find('|'));
  i.name = "name of " + id;
  i.path = "~/" + id.substr(id.find('|') + 1);
  i.size_bytes = size;
  i.verdict = std::move(verdict);
  i.action = "trash";
  i.selectable = selectable;
  // Only items that cannot be selected get a blocked reason.
  if (!selectable) i.blocked_reason = "Inside a protected folder";
  return i;
}

// Two safe cleanable caches (one of each safe verdict), a safe one the scan could not offer, and one to look at first.
Report small_report() {
  // Of these, the tests expect a plan to propose only gradle (4000) and then npm (1000), largest
  // first. Xcode's verdict is "review", and pods cannot be selected.
  Report r;
  r.items = {item("npm|~/.npm", 1000, "safe-rebuilds", true), item("xcode|~/Archives", 9000, "review", true),
             item("gradle|~/.gradle/caches", 4000, "safe-stale", true),
             item("pods|~/Pods", 700, "safe-rebuilds", false)};
  return r;
}

proc::Output run_claude(const std::vector<std::string>& args, const std::string& input) {
  proc::RunOptions o;
  o.stdin_data = input;
  // A hung child fails the test after 10 seconds instead of stalling it.
  o.timeout = 10s;
  auto r = proc::run((testkit::platform_dir() / "claude").string(), args, o);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : proc::Output{};
}

TEST(ClaudeStandin, AnswersEachKindOfPrompt) {
  testkit::FixtureHome f;
  const Report report = small_report();
  // The exported JSON carries report id "r42". Plans built from the full report are expected to
  // echo it, while compact prompts expect no id.
  const std::string report_json =
      ai::with_report_id(ai::export_report_with(report, std::nullopt, std::nullopt, false, f.home()), "r42");
  // Plan and review replies are checked against this id and alias table.
  const ai::SentReport sent{"r42", ai::alias_table(report)};
  const std::vector<std::string> safe_first = {"gradle|~/.gradle/caches", "npm|~/.npm"};
  enum Kind { plan, review, plain };
  struct Row {
    const char* label;
    std::string prompt;
    Kind kind;
    std::optional<std::string> report_id;
  };
  const Row rows[] = {
      {"cleanup plan", ai::export_prompt(report_json), plan, "r42"},
      {"plan for an outside chat", ai::web_prompt(report_json), plan, "r42"},
      {"plan through the hand-off folder", ai::file_prompt("~/Dravelle", ai::export_prompt(report_json)), plan, "r42"},
      {"compact plan", *ai::vantrel_prompt("plan", report, std::nullopt, false, f.home()), plan, std::nullopt},
      {"security review", ai::security_prompt(report_json), review, std::nullopt},
      {"compact security review", *ai::vantrel_prompt("security", report, std::nullopt, false, f.home()), review,
       std::nullopt},
      {"why is the disk full", ai::why_prompt(report_json), plain, std::nullopt},
      {"explain one item", *ai::explain_prompt(report, "npm|~/.npm", false, f.home()), plain, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const proc::Output out = run_claude(llm::cli_args(), r.prompt);
    ASSERT_TRUE(out.success()) << out.err;
    if (r.kind == plain) {
      // rfind with position 0 only matches at the start, so this checks that the reply begins with
      // the line.
      EXPECT_EQ(out.out.rfind(kStandinLine, 0), 0u) << out.out;
      const std::string first_line = r.prompt.substr(0, r.prompt.find('\n'));
      // Only the first 150 characters are compared, staying inside the echoed start of the
      // prompt's first line even when that line is long and gets cut.
      EXPECT_NE(out.out.find(first_line.substr(0, 150)), std::string::npos) << out.out;
      continue;
    }
    // Parsing without exceptions; text that is not JSON yields a discarded value, which fails the
    // object check.
    const json reply = json::parse(out.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << out.out;
    if (r.kind == review) {
      EXPECT_EQ(reply.value("schema", ""), "dravelle-review/1");
      auto sec = ai::parse_security(report, sent, out.out);
      ASSERT_TRUE(sec.ok()) << sec.error();
      EXPECT_TRUE(sec->flags.empty());
      EXPECT_NE(sec->summary.find("stand-in"), std::string::npos);
      continue;
    }
    EXPECT_EQ(reply.value("schema", ""), "dravelle-plan/1");
    EXPECT_EQ(ai::plan_report_id(out.out), r.report_id);
    auto review = ai::review_plan(report, sent, out.out);
    ASSERT_TRUE(review.ok()) << review.error();
    // Same order as safe_first, with nothing rejected by Dravelle's plan review.
    EXPECT_EQ(review->propose_ids, safe_first);
    EXPECT_EQ(review->rejected, 0u);
  }
}

TEST(ClaudeStandin, TakesOnlyTheFixedArgumentsAndAPrompt) {
  const auto fixed = llm::cli_args();
  // Three lists that each differ from the accepted one in a single place: one argument added, the
  // last one dropped, or the third one replaced.
  std::vector<std::string> extra = fixed, missing = fixed, changed = fixed;
  extra.push_back("--verbose");
  missing.pop_back();
  changed[2] = "json";
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* err;
  };
  const Row rows[] = {
      {"no arguments", {}, "hello", 2, "usage: claude -p"},
      {"one more", extra, "hello", 2, "usage: claude -p"},
      {"one missing", missing, "hello", 2, "usage: claude -p"},
      {"one changed", changed, "hello", 2, "usage: claude -p"},
      {"no prompt", fixed, " \n\t", 1, "no prompt"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const proc::Output out = run_claude(r.args, r.input);
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.code, r.code);
    // A refusal writes nothing to standard output; the message goes to standard error only.
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find(r.err), std::string::npos) << out.err;
  }
}

TEST(ClaudeStandin, AskCliFindsItThroughClaudeDir) {
  testkit::FixtureHome f;
  {
    // The inner block limits this setting, so the second half of the test starts from a different
    // folder.
    testkit::ScopedEnv dir{"DRAVELLE_CLAUDE_DIR", testkit::platform_dir().string()};
    ASSERT_EQ(llm::find_claude(f.home()), testkit::platform_dir() / "claude");
    // Only the first line of a two-line prompt is echoed, in quotes.
    auto answer = llm::ask_cli(f.home(), "Which folder is the largest?\nSecond line.", 10s);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->rfind(kStandinLine, 0), 0u) << *answer;
    EXPECT_NE(answer->find("\"Which folder is the largest?\""), std::string::npos) << *answer;
  }
  // A folder without the tool stands for both system places: nothing is found.
  testkit::ScopedEnv dir{"DRAVELLE_CLAUDE_DIR", f.outside().string()};
  // With the variable pointing at a folder that lacks the tool, lookup finds nothing, and ask_cli
  // fails with kNoClaudeText.
  EXPECT_EQ(llm::find_claude(f.home()), std::nullopt);
  auto none = llm::ask_cli(f.home(), "Anyone there?", 10s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), llm::kNoClaudeText);
}

}  // namespace
