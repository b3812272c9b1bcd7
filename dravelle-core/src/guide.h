// Guided steps: the manual steps and Terminal command for what the app leaves to the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules.h"

namespace dravelle::guide {

struct GuidedSteps {
  std::vector<std::string> steps;      // in the order the user carries them out
  std::optional<std::string> command;  // one line for Terminal; nothing here ever runs it
};

// Picks by the rule's id: four rules have fixed steps and commands (their own
// `command` is not used); any other rule gets one step and its `command`
// words joined with single blanks (none when it has no `command`).
GuidedSteps guided_steps(const Rule& rule);

}  // namespace dravelle::guide
