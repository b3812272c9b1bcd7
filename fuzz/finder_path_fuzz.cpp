// Arbitrary Finder answers: an accepted landing place always lies in the home folder's Trash, without "..".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mactrash.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path home = "/Users/fuzz";
  auto p = dravelle::mactrash::parse_finder_path(std::string_view(reinterpret_cast<const char*>(data), size), home);
  if (p && (!dravelle::at_or_below(*p, home / ".Trash") || dravelle::has_dotdot(*p))) __builtin_trap();
  return 0;
}
