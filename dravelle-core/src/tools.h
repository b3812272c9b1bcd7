// Where the fixed macOS tools are: one seam, so tests and this machine point it at stand-ins.
#pragma once

#include <filesystem>
#include <string_view>

namespace dravelle {

// The path of a fixed system tool such as "ditto", "codesign", "security" or
// "curl": "/usr/bin/<name>", or <DRAVELLE_TOOLS_DIR>/<name> when that
// variable is set (the run and test scripts set it to the stand-ins).
std::filesystem::path fixed_tool(std::string_view name);

}  // namespace dravelle
