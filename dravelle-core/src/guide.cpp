/*
 * Turns a cleanup rule into the manual steps and the one Terminal command shown to the user. Four
 * ids get hand-written steps and commands, matched by exact, case-sensitive comparison. Every
 * other rule gets one generic step and its own command words.
 */
#include "guide.h"

namespace dravelle::guide {

GuidedSteps guided_steps(const Rule& rule) {
  const std::string& id = rule.id;
  if (id == "xcode-unavailable-simulators") {
    return {{"Quit Simulator and Xcode.",
             "Open Terminal and run the command below. It removes only simulators for iOS versions that are no "
             "longer installed."},
            "xcrun simctl delete unavailable"};
  }
  if (id == "coresimulator-devices") {
    return {{"Safest first step: remove only unavailable simulators with the command below.",
             "To remove whole runtimes: Xcode > Settings > Platforms, select a runtime and press the minus button.",
             "Deleting the CoreSimulator folder by hand loses simulator app data, so Dravelle does not do it for "
             "you."},
            "xcrun simctl delete unavailable"};
  }
  if (id == "docker-unused") {
    return {{"Open Terminal.",
             "Run the command below. Docker asks you to confirm and removes only stopped containers, unused "
             "networks and dangling images.",
             "Leave out any flag that also removes volumes unless you are sure."},
            "docker system prune"};
  }
  if (id == "claude-vm-bundle") {
    // The user's shell expands $HOME and the date; the backup sits beside the original.
    return {{"Quit Claude Desktop completely.",
             "In Terminal, run the command below. It moves the helper VM to a dated backup folder; nothing is "
             "deleted.",
             "Open Claude again. It re-creates the helper VM. Delete the backup folder yourself when you are happy."},
            "mv \"$HOME/Library/Application Support/Claude/vm_bundles\" "
            "\"$HOME/Library/Application Support/Claude/vm_bundles.backup-$(date +%Y%m%d)\""};
  }
  // Fallback for any other id. A rule without a command gets no command at all. An empty word list
  // still gives a command: the empty string.
  GuidedSteps g{{"Run the command below in Terminal."}, std::nullopt};
  if (rule.command) {
    std::string line;
    // Words are joined with single blanks and no quoting, so {"a b", "", "c"} becomes "a b  c".
    for (std::size_t i = 0; i < rule.command->size(); ++i) {
      if (i) line += ' ';
      line += (*rule.command)[i];
    }
    g.command = std::move(line);
  }
  return g;
}

}  // namespace dravelle::guide
