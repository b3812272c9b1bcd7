// Arbitrary bytes as Vantrel's status (first two bytes) and reply body: parse_reply gives a
// non-blank answer or one of its error texts, and an error never carries a control character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel.h"

using namespace dravelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = vantrel::parse_reply(status, body);
  if (r) {
    if (status != 200) __builtin_trap();
    if (r->find_first_not_of(" \t\r\n\v\f") == std::string::npos) __builtin_trap();
    return 0;
  }
  const std::string& e = r.error();
  if (e.empty()) __builtin_trap();
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  // The message part is cut to 300 characters after a prefix of at most 45 bytes.
  if (e.size() > 45 + 4 * vantrel::kMaxErrorMessageChars) __builtin_trap();
  return 0;
}
