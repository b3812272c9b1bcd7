// Handing addresses, folders and applications to the system through its `open` tool.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace dravelle::app {

// Runs `open` (found through PATH) with exactly `args` and waits for it to end,
// not for what it opened. Its exit status is not looked at and its output is
// not read: once it ran, the request counts as handed over. Error: the
// operating system's text when it cannot be started.
Status system_open(const std::vector<std::string>& args);

}  // namespace dravelle::app
