// Asking Vantrel, the companion agent: its endpoint file, the readiness check and one question over loopback HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "result.h"

namespace dravelle::vantrel {

// Where Vantrel publishes its endpoint, relative to the home folder.
inline constexpr std::string_view kEndpointFile = ".orvanta/vantrel-ask.json";
inline constexpr std::uint64_t kMaxEndpointBytes = 4096;
inline constexpr std::size_t kMaxQuestionChars = 4000;
// Received bytes must stay below this; a decoded chunked body may reach kMaxBody.
inline constexpr std::size_t kMaxReceived = 2008193;
inline constexpr std::size_t kMaxBody = 2000000;
inline constexpr std::size_t kMaxErrorMessageChars = 300;
inline constexpr std::chrono::milliseconds kGrace{10000};
inline constexpr std::chrono::milliseconds kProbeTime{400};

enum class VantrelState { ready, not_found, not_running, invalid };

// Written as {"state": "ready" | "not_found" | "not_running" | "invalid", "message": text}.
struct VantrelStatus {
  VantrelState state = VantrelState::not_found;
  std::string message;
};
void to_json(nlohmann::ordered_json& j, const VantrelState& v);
void to_json(nlohmann::ordered_json& j, const VantrelStatus& v);

// The endpoint file's record as written; every key optional.
struct RawEndpoint {
  std::uint64_t version = 0;
  std::uint64_t port = 0;
  std::string token;
};

// The checked content of the endpoint file.
struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
};

// The endpoint, or a status with the state not_found or invalid and its message.
using EndpointRead = std::variant<Endpoint, VantrelStatus>;

// Reads HOME/.orvanta/vantrel-ask.json, accepting only a regular file (a link
// is never followed) of at most 4,096 bytes with no group or other permission
// bits, holding version 1, a port in 1024..65535 and a token passing token_ok.
// Opening never blocks. An empty or relative home finds nothing (not_found).
EndpointRead read_endpoint(const std::filesystem::path& home);

// The same checks on file content already read (used by read_endpoint after the file checks).
EndpointRead check_endpoint_text(std::string_view bytes);

// True for 16 to 128 bytes of ASCII letters, digits, "-" and "_".
bool token_ok(std::string_view token);

// True when 127.0.0.1:<port> accepts a connection within 400 ms (closed at once).
bool tcp_probe(std::uint16_t port);

// What discover found: the status, and the endpoint only when ready.
struct Discovery {
  VantrelStatus status;
  std::optional<Endpoint> endpoint;
};

// Reads the endpoint file and asks `probe` whether its port answers.
Discovery discover(const std::filesystem::path& home, const std::function<bool(std::uint16_t)>& probe);

// Asks one question and waits for the answer at most `timeout` + kGrace
// (plus the 3 s connect and the 10 s write before it); reading stops at the
// close, or as soon as the reply is complete. Answer text or error text.
Result<std::string> ask(const Endpoint& endpoint, std::string_view question, std::chrono::milliseconds timeout);

// As ask, with a grace of one's own.
Result<std::string> ask_with_grace(const Endpoint& endpoint, std::string_view question,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds grace);

// The request body: {"prompt": question, "source": "Dravelle", "timeoutSeconds": 10..300}, compact.
std::string request_body(std::string_view question, std::uint64_t timeout_seconds);

// The request head for `body_bytes` bytes of body, every line ended by CR LF, closed by an empty line.
std::string request_head(const Endpoint& endpoint, std::size_t body_bytes);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Decodes the received bytes of one HTTP/1.1 reply: status, and the body (chunked,
// Content-Length or the rest). Error text for a reply that cannot be used.
Result<HttpReply> parse_http(std::string_view received);

// True when the received bytes already hold the whole reply as it declares
// itself (its Content-Length bytes, or the chunks up to the zero chunk and the
// end of its trailer section), or when no further byte could change what
// parse_http makes of them. False while more may come, and always for a reply
// that declares no length: that one ends when the connection closes.
bool reply_complete(std::string_view received);

// Vantrel's answer from a reply, or the user's text for its error.
Result<std::string> parse_reply(std::uint16_t status, std::string_view body);

}  // namespace dravelle::vantrel
