// Feeds arbitrary text to the rule pack reader: it must answer a pack or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pack = dravelle::load_pack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (pack.ok() && pack->schema != "dravelle-rules/1") __builtin_trap();
  return 0;
}
