/*
 * Trims the name, refuses lengths outside 3 to 80 bytes, then checks every byte, so a space or
 * non-ASCII byte inside the name fails.
 */
#include "llm.h"

#include <string>

#include "wspace.h"

namespace dravelle::llm {

bool valid_model(std::string_view name) {
  const std::string t = trim_white_space(name);
  if (t.size() < 3 || t.size() > 80) return false;
  for (unsigned char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace dravelle::llm
