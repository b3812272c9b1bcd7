// The API key in the keychain: reading, saving and forgetting it through the `security` tool.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace dravelle::llm {

inline constexpr std::string_view kKeyService = "com.orvanta.dravelle.anthropic-api-key";
inline constexpr std::string_view kKeyAccount = "api-key";
inline constexpr std::string_view kKeyLabel = "Dravelle API key";

inline constexpr const char* kNoKeySavedText = "No API key saved.";
inline constexpr const char* kBadKeyText = "That does not look like an API key (letters, digits, - and _ only).";
inline constexpr const char* kReadBackText = "Saved, but reading it back failed.";

// True when the key, trimmed of white space, is 20 to 300 bytes of ASCII letters, digits, "-" and "_".
bool valid_key(std::string_view key);

// The stored password, trimmed. Errors: the os text when `security` cannot
// start; kNoKeySavedText for any failure of the tool.
Result<std::string> kc_get(std::string_view service, std::string_view account);

// Saves the trimmed key, handing it to `security` only on standard input, and
// reads it back. Requires service and account without spaces or quotes (they
// stand bare in the tool's command line). Errors: kBadKeyText; run_process's
// text when the save run failed (could not start, timed out, the tool's
// error); kReadBackText when the save reported success but does not read back.
Status kc_set(std::string_view service, std::string_view account, std::string_view key);

// Forgets the item; an item that was never saved counts as forgotten. Error:
// the os text, or the tool's trimmed standard error.
Status kc_clear(std::string_view service, std::string_view account);

// The application's own item (kKeyService, kKeyAccount).
bool keychain_has();  // true when it holds a key of valid_key's form
Status keychain_set(std::string_view key);
Status keychain_clear();

}  // namespace dravelle::llm
