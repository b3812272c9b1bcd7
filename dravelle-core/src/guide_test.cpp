/*
 * Checks the step texts and commands that guided_steps returns. Each fixed rule is tried with and
 * without a command of its own, which shows that the fixed command always wins. The fallback cases
 * cover a missing command, an empty word list, words holding blanks or empty words, and a fixed id
 * written in another letter case.
 */
#include "guide.h"

#include <gtest/gtest.h>

namespace dravelle::guide {
namespace {

// Sets only the id and the command; every other field of Rule keeps its default.
Rule rule_with(std::string id, std::optional<std::vector<std::string>> command) {
  Rule r;
  r.id = std::move(id);
  r.command = std::move(command);
  return r;
}

TEST(Guide, FixedRulesIgnoreTheirOwnCommand) {
  struct Case {
    const char* id;
    std::size_t steps;
    const char* first_step;
    const char* command;
  };
  const Case cases[] = {
      {"xcode-unavailable-simulators", 2, "Quit Simulator and Xcode.", "xcrun simctl delete unavailable"},
      {"coresimulator-devices", 3, "Safest first step: remove only unavailable simulators with the command below.",
       "xcrun simctl delete unavailable"},
      {"docker-unused", 3, "Open Terminal.", "docker system prune"},
      {"claude-vm-bundle", 3, "Quit Claude Desktop completely.",
       R"cmd(mv "$HOME/Library/Application Support/Claude/vm_bundles" "$HOME/Library/Application Support/Claude/vm_bundles.backup-$(date +%Y%m%d)")cmd"},
  };
  for (const auto& c : cases) {
    // Each fixed id runs twice. The second run carries a command with extra flags, so any leak of
    // a rule's own words into the fixed command would show.
    for (const auto& own : {std::optional<std::vector<std::string>>{},
                            std::optional<std::vector<std::string>>{{"docker", "system", "prune", "-a", "--volumes"}}}) {
      SCOPED_TRACE(std::string(c.id) + (own ? " with own command" : " without command"));
      auto g = guided_steps(rule_with(c.id, own));
      // The count is asserted first so that front() is never read from a vector that is too short.
      ASSERT_EQ(g.steps.size(), c.steps);
      EXPECT_EQ(g.steps.front(), c.first_step);
      EXPECT_EQ(g.command, std::optional<std::string>(c.command));
    }
  }
}

// The fixed command is built from two adjacent string literals. The length and newline checks
// catch a lost or doubled blank where they meet.
TEST(Guide, ClaudeCommandIsOneLineOf133Characters) {
  auto g = guided_steps(rule_with("claude-vm-bundle", std::nullopt));
  ASSERT_TRUE(g.command);
  EXPECT_EQ(g.command->size(), 133u);
  EXPECT_EQ(g.command->find('\n'), std::string::npos);
  EXPECT_EQ(g.steps[1], "In Terminal, run the command below. It moves the helper VM to a dated backup folder; nothing is deleted.");
  EXPECT_EQ(g.steps[2], "Open Claude again. It re-creates the helper VM. Delete the backup folder yourself when you are happy.");
}

TEST(Guide, FixedStepTextsInOrder) {
  EXPECT_EQ(guided_steps(rule_with("xcode-unavailable-simulators", std::nullopt)).steps,
            (std::vector<std::string>{"Quit Simulator and Xcode.",
                                      "Open Terminal and run the command below. It removes only simulators for iOS "
                                      "versions that are no longer installed."}));
  EXPECT_EQ(guided_steps(rule_with("coresimulator-devices", std::nullopt)).steps,
            (std::vector<std::string>{
                "Safest first step: remove only unavailable simulators with the command below.",
                "To remove whole runtimes: Xcode > Settings > Platforms, select a runtime and press the minus button.",
                "Deleting the CoreSimulator folder by hand loses simulator app data, so Dravelle does not do it for "
                "you."}));
  EXPECT_EQ(guided_steps(rule_with("docker-unused", std::nullopt)).steps,
            (std::vector<std::string>{"Open Terminal.",
                                      "Run the command below. Docker asks you to confirm and removes only stopped "
                                      "containers, unused networks and dangling images.",
                                      "Leave out any flag that also removes volumes unless you are sure."}));
}

TEST(Guide, OtherRulesShowTheirOwnCommand) {
  struct Case {
    const char* label;
    const char* id;
    std::optional<std::vector<std::string>> command;
    std::optional<std::string> want;
  };
  // An empty list still gives a command, the empty string; only a missing optional gives no
  // command. The last row uses a fixed id in another letter case, and since the match is
  // case-sensitive it falls through to the generic step.
  const Case cases[] = {
      {"two words", "brew-cleanup", std::vector<std::string>{"brew", "cleanup"}, "brew cleanup"},
      {"no command", "brew-cleanup", std::nullopt, std::nullopt},
      {"empty command list", "brew-cleanup", std::vector<std::string>{}, ""},
      {"words kept as given", "x", std::vector<std::string>{"a b", "", "c"}, "a b  c"},
      {"fixed id in another case", "Docker-Unused", std::vector<std::string>{"docker", "ps"}, "docker ps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto g = guided_steps(rule_with(c.id, c.command));
    EXPECT_EQ(g.steps, std::vector<std::string>{"Run the command below in Terminal."});
    EXPECT_EQ(g.command, c.want);
  }
}

}  // namespace
}  // namespace dravelle::guide
