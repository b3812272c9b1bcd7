#include "llm_api.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "json_read.h"
#include "llm.h"
#include "llm_cli.h"
#include "llm_keychain.h"
#include "process.h"
#include "wspace.h"

namespace dravelle::llm {

namespace fs = std::filesystem;

namespace {

// Text that would end or escape a double-quoted value of curl's configuration.
bool breaks_quotes(std::string_view s) { return s.find_first_of("\"\\\r\n") != std::string_view::npos; }

}  // namespace

std::string api_url() {
  const char* v = std::getenv("DRAVELLE_ANTHROPIC_URL");
  if (v && *v && !breaks_quotes(v)) return v;
  return std::string(kApiUrl);
}

std::string api_host() {
  std::string url = api_url();
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

std::string api_body(std::string_view model, std::string_view prompt) {
  // nlohmann::json keeps object keys sorted, which is the order the body wants.
  nlohmann::json body = {
      {"max_tokens", 4096},
      {"messages", nlohmann::json::array({{{"content", std::string(prompt)}, {"role", "user"}}})},
      {"model", std::string(model)},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string curl_config(std::string_view url, std::string_view key, const fs::path& request_file,
                        std::chrono::seconds timeout) {
  auto quoted = [](std::string_view k, std::string_view v) {
    return std::string(k) + " = \"" + std::string(v) + "\"\n";
  };
  std::string c;
  c += quoted("url", url);
  c += quoted("header", "x-api-key: " + std::string(key));
  c += quoted("header", "anthropic-version: 2023-06-01");
  c += quoted("header", "content-type: application/json");
  c += quoted("data-binary", "@" + request_file.string());
  c += quoted("write-out", "\\n%{http_code}");
  c += "silent\n";
  c += "show-error\n";
  c += "max-time = " + std::to_string(timeout.count()) + "\n";
  return c;
}

namespace {

// ask_api before the key is hidden from what it gives back.
Result<std::string> ask_api_unhidden(const std::string& curl, std::string_view key, std::string_view model,
                                     std::string_view prompt, const fs::path& data_dir,
                                     std::chrono::seconds timeout) {
  if (!valid_key(key)) return fail("The saved API key looks wrong. Save it again in Settings.");
  if (!valid_model(model)) return fail("The model name looks wrong. Check it in Settings.");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  // Always a file of our own making: whatever already stands at the name (a
  // leftover, a link, a hard link to a file elsewhere) is left alone.
  auto written = write_fresh_file(data_dir / ("api-request-" + std::to_string(::getpid()) + ".json"),
                                  api_body(model, prompt), 0600);
  if (!written) return fail(written.error());
  const fs::path& file = *written;
  if (breaks_quotes(file.string())) {
    fs::remove(file, ec);
    return fail("Unsafe data folder name.");
  }
  const std::string config = curl_config(api_url(), trim_white_space(key), file, timeout);
  // "--disable" must come first to keep curl from reading the user's own
  // configuration files, where a "verbose" or "trace" line would copy the key
  // into its error output or a file.
  auto ran = run_process(curl, {"--disable", "-K", "-"}, config, data_dir, timeout + std::chrono::seconds(10));
  fs::remove(file, ec);
  if (!ran) {
    const std::string& e = ran.error();
    if (e.find("Could not resolve") != std::string::npos || e.find("Failed to connect") != std::string::npos)
      return fail("Could not reach " + api_host() + ". Check your internet connection.");
    return fail(e);
  }
  const std::string& out = *ran;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return fail("No answer from the API.");
  const auto code = proc::parse_count(trim_white_space(std::string_view(out).substr(nl + 1)));
  const std::uint16_t status = code && *code <= 0xFFFF ? static_cast<std::uint16_t>(*code) : 0;
  return parse_api(status, std::string_view(out).substr(0, nl), key);
}

}  // namespace

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the text at `at` that spells `key`, each character as itself
// or as a JSON escape ("\u0051"); 0 when it does not.
std::size_t spelled_at(std::string_view text, std::size_t at, std::string_view key) {
  std::size_t i = at;
  for (char c : key) {
    if (i < text.size() && text[i] == c) {
      ++i;
      continue;
    }
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return 0;
    int code = 0;
    for (std::size_t d = i + 2; d < i + 6; ++d) {
      const int v = hex_digit(text[d]);
      if (v < 0) return 0;
      code = code * 16 + v;
    }
    if (code != static_cast<unsigned char>(c)) return 0;
    i += 6;
  }
  return i - at;
}

}  // namespace

std::string hide_key(std::string text, std::string_view key) {
  // Only a key of the key form was ever handed to a tool; anything shorter
  // would hide ordinary words.
  if (!valid_key(key)) return text;
  const std::string k = trim_white_space(key);
  std::string out;
  std::size_t i = 0, copied = 0;
  while (i < text.size()) {
    const std::size_t n = (text[i] == k[0] || text[i] == '\\') ? spelled_at(text, i, k) : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text, copied, i - copied).append(kHiddenKey);
    i += n;
    copied = i;
  }
  if (copied > 0) text = out.append(text, copied, std::string::npos);
  // A text cut to a length can end in the first part of the key.
  for (std::size_t n = std::min(k.size() - 1, text.size()); n >= kKeyPartHidden; --n) {
    if (std::string_view(text).ends_with(std::string_view(k).substr(0, n))) {
      text.replace(text.size() - n, n, kHiddenKey);
      break;
    }
  }
  return text;
}

Result<std::string> ask_api(const std::string& curl, std::string_view key, std::string_view model,
                            std::string_view prompt, const fs::path& data_dir, std::chrono::seconds timeout) {
  auto got = ask_api_unhidden(curl, key, model, prompt, data_dir, timeout);
  if (!got) return fail(hide_key(got.error(), key));
  return hide_key(std::move(*got), key);
}

std::string hidden_first_chars(std::string text, std::string_view key, std::size_t n) {
  return first_chars(hide_key(std::move(text), key), n);
}

void hide_key_in(nlohmann::ordered_json& value, std::string_view key) {
  if (value.is_string()) {
    value = hide_key(value.get<std::string>(), key);
  } else if (value.is_structured()) {
    for (auto& member : value) hide_key_in(member, key);
  }
}

Result<std::string> ask_api_saved(std::string_view model, std::string_view prompt, const fs::path& data_dir,
                                  std::chrono::seconds timeout, std::string* key_used) {
  auto key = kc_get(kKeyService, kKeyAccount);
  if (!key) return fail("No API key is saved. Add it in Settings.");
  if (key_used) *key_used = *key;
  return ask_api(kCurl, *key, model, prompt, data_dir, timeout);
}

Result<std::string> parse_api(std::uint16_t status, std::string_view body, std::string_view key) {
  auto parsed = jsonr::parse(body);
  if (!parsed) return fail("Unexpected reply from the API (status " + std::to_string(status) + ").");
  const nlohmann::json& reply = *parsed;
  if (status == 200) {
    std::string text;
    if (reply.is_object()) {
      auto content = reply.find("content");
      if (content != reply.end() && content->is_array()) {
        for (const auto& part : *content) {
          if (!part.is_object()) continue;
          auto t = part.find("text");
          if (t != part.end() && t->is_string()) text += t->get<std::string>();
        }
      }
    }
    if (trim_white_space(text).empty()) return fail("The API answered with no text.");
    return text;
  }
  std::string message;
  if (reply.is_object()) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
      auto m = error->find("message");
      // Reading decoded the message's escapes, which may have spelled the key.
      if (m != error->end() && m->is_string()) message = hidden_first_chars(m->get<std::string>(), key, 300);
    }
  }
  switch (status) {
    case 401:
    case 403:
      return fail("The API rejected your key. Check it in Settings.");
    case 404:
      return fail("The model name was not found. Check the model in Settings. " + message);
    case 429:
      return fail("The API says you are sending too many requests or have no credit left.");
    default:
      return fail("The API returned an error (status " + std::to_string(status) + "). " + message);
  }
}

}  // namespace dravelle::llm
