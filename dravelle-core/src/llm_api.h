// Asking Claude through the Anthropic Messages API with curl: the request, the curl configuration and reading the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace dravelle::llm {

inline constexpr std::string_view kApiUrl = "https://api.anthropic.com/v1/messages";
inline constexpr const char* kCurl = "/usr/bin/curl";

// The Messages API address: DRAVELLE_ANTHROPIC_URL when set (tests point it at
// a loopback server), else kApiUrl. A value that could not stand inside a
// quoted curl configuration value is ignored.
std::string api_url();
// The host name of api_url(), shown when it cannot be reached.
std::string api_host();

// The request body: compact JSON {"max_tokens":4096,"messages":[{"content":
// prompt,"role":"user"}],"model":model}.
std::string api_body(std::string_view model, std::string_view prompt);

// The curl configuration (nine lines) for one request. Requires that key and
// request_file hold no double quote, backslash or line end.
std::string curl_config(std::string_view url, std::string_view key, const std::filesystem::path& request_file,
                        std::chrono::seconds timeout);

// What stands in a text in place of the API key.
inline constexpr std::string_view kHiddenKey = "[API key]";
// A text that ends in this many or more of the key's first characters (cut to a
// length) has that end hidden too.
inline constexpr std::size_t kKeyPartHidden = 8;

// `text` with every occurrence of the key (trimmed) replaced by kHiddenKey,
// also where any of its characters is written as a JSON escape ("\u0051"),
// which a reader of the text would decode; a key that fails valid_key is not
// looked for.
std::string hide_key(std::string text, std::string_view key);

// The first `n` characters of `text` with the key hidden (hide_key) first: a
// text decoded from a reply may spell the key, and a cut made before the
// hiding could leave a part of it that is no longer found.
std::string hidden_first_chars(std::string text, std::string_view key, std::size_t n);

// hide_key on every string value inside `value` (the object keys are our own).
void hide_key_in(nlohmann::ordered_json& value, std::string_view key);

// Claude's answer through the API with `key`, run by `curl` (reading no
// configuration file of the user's) with the request in a new file of its own,
// data_dir/"api-request-<pid>.json" or a fresh name beside it when that is
// taken (mode 0600, removed afterwards on every path). Neither the answer nor
// an error text holds the key. Errors: the Part's texts for a bad key or model, an unsafe folder
// name, an unreachable host, a missing or unexpected answer, parse_api's
// texts, and the runner's texts.
Result<std::string> ask_api(const std::string& curl, std::string_view key, std::string_view model,
                            std::string_view prompt, const std::filesystem::path& data_dir,
                            std::chrono::seconds timeout);

// ask_api with /usr/bin/curl and the key saved in the keychain. Error: "No API
// key is saved. Add it in Settings." when it cannot be read, else ask_api's.
// `key_used`, when given, receives the key asked with: what a caller makes of
// the answer (a decoded plan) must hide it again.
Result<std::string> ask_api_saved(std::string_view model, std::string_view prompt,
                                  const std::filesystem::path& data_dir, std::chrono::seconds timeout,
                                  std::string* key_used = nullptr);

// The answer text of one API reply: the joined "text" parts for status 200,
// else the error text for its status, with `key` hidden (hide_key) in the
// API's message before it is cut to 300 characters.
Result<std::string> parse_api(std::uint16_t status, std::string_view body, std::string_view key = {});

}  // namespace dravelle::llm
