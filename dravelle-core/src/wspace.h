// Unicode white space (the White_Space property) in UTF-8 text: finding it and trimming it.
#pragma once

#include <string>
#include <string_view>

namespace dravelle {

// True for the 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the UTF-8 text holds a White_Space character anywhere. Invalid
// UTF-8 bytes are not white space.
bool has_white_space(std::string_view utf8);

// The text without White_Space characters at both ends.
std::string trim_white_space(std::string_view utf8);

}  // namespace dravelle
