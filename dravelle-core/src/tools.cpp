/*
 * Returns a tool's path: under DRAVELLE_TOOLS_DIR when set and non-empty, otherwise under
 * /usr/bin.
 */
#include "tools.h"

#include <cstdlib>

namespace dravelle {

std::filesystem::path fixed_tool(std::string_view name) {
  const char* dir = std::getenv("DRAVELLE_TOOLS_DIR");
  if (dir && *dir) return std::filesystem::path(dir) / name;
  return std::filesystem::path("/usr/bin") / name;
}

}  // namespace dravelle
