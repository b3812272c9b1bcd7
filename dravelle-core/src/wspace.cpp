/*
 * Tests, finds and trims Unicode white space in UTF-8 text. decode turns one sequence into a code
 * point and reports its byte length, and both scanners advance by that length, so every step moves
 * at least one byte.
 */
#include "wspace.h"

#include <cstddef>
#include <cstdint>

namespace dravelle {

namespace {

// Decodes one UTF-8 sequence at `i`; sets `len` to the bytes used (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text gives U+FFFD with len 1, so the following bytes are
  // decoded one by one.
  if (i + n > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not valid UTF-8.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by n; for example C0 80 decodes to 0, below 0x80, and is refused.
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = n;
  return c;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (is_white_space(decode(s, i, len))) return true;
  }
  return false;
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!is_white_space(decode(s, i, len))) {
      // Invalid bytes become U+FFFD, which is not white space, so trimming keeps them.
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
  }
  // Empty or all-white-space text never sets seen and gives an empty string.
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

}  // namespace dravelle
