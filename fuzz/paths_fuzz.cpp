// expand and display on arbitrary bytes: no crash, and display always gives valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/fuzz";
  auto p = dravelle::expand(text, home);
  std::string shown = dravelle::display(p, home);
  // Throws (and so aborts the fuzzer) on invalid UTF-8.
  (void)nlohmann::json(shown).dump();
  (void)dravelle::display(std::filesystem::path(text), home);
  (void)dravelle::has_dotdot(p);
  (void)dravelle::at_or_below(p, home);
  return 0;
}
