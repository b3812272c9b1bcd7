// Talking to the language model: the model name check used by the settings and every API request.
#pragma once

#include <string_view>

namespace dravelle::llm {

// The message for a model name that fails valid_model.
inline constexpr const char* kBadModelText = "That model name has characters that are not allowed.";

// True when the name, trimmed of white space at both ends, is 3 to 80 bytes of
// ASCII letters, digits, "-", "." and "_".
bool valid_model(std::string_view name);

}  // namespace dravelle::llm

#include "llm_api.h"
#include "llm_cli.h"
#include "llm_keychain.h"
