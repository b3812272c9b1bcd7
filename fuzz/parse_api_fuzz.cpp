// The Messages API reply reader: any status and body give an answer or one error text, never a crash, and no error holds the key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "llm_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the status; the rest is the body.
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  constexpr std::string_view kKey = "sk-ant-api03-fuzz-key-0123456789";
  auto r = dravelle::llm::parse_api(status, std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), kKey);
  if (r && r->empty()) __builtin_trap();  // a success always carries text
  if (!r && r.error().find(kKey) != std::string::npos) __builtin_trap();
  return 0;
}
