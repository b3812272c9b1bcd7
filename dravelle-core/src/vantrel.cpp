/*
 * Talks to a local Vantrel app over loopback HTTP to ask it a question and return its answer.
 * read_endpoint loads a small JSON file under home giving a port and token, and accepts it only as
 * a private regular file. discover reads that file and then probes the port, and ask needs the
 * Endpoint that discovery returns. ask sends one POST carrying the token header and a JSON body,
 * then reads until the reply is complete, the connection closes or the deadline passes. decode
 * handles Content-Length, chunked and close-delimited replies, and parse_reply turns the status
 * and the error code into the text shown to the user.
 */
#include "vantrel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "json_read.h"
#include "process.h"
#include "wspace.h"

namespace dravelle::vantrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Texts handed back as failure reasons, written to be shown to the user as they are.
constexpr const char* kNotFound =
    "Vantrel not found. Open Vantrel (a version that supports Ask from other apps), then try again.";
constexpr const char* kNotRunning =
    "Vantrel not found: its ask file is there but nothing answers. Open Vantrel, then try again.";
constexpr const char* kTooLongQuestion = "That question is too long for Vantrel (the limit is 4000 characters).";
constexpr const char* kNotProper = "Vantrel did not send a proper reply.";
constexpr const char* kCutOff = "The reply from Vantrel was cut off.";
constexpr const char* kTooLarge = "The reply from Vantrel is too large.";
constexpr const char* kNotUnderstood = "The reply from Vantrel was not understood.";
constexpr const char* kRejected = "Vantrel did not accept the request. Restart Vantrel, then try again.";
constexpr const char* kBusy = "Vantrel is busy right now. Try again in a moment.";

// The reasons passed in end with a period, so the joined message reads as a single sentence.
VantrelStatus invalid(const std::string& reason) {
  return {VantrelState::invalid, "Vantrel's ask file cannot be used: " + reason};
}

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// UTF-8 continuation bytes have the form 10xxxxxx; the mask keeps the top two bits.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters (Unicode scalar values) in valid UTF-8; a stray byte counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Only lead bytes are counted, so "é" (0xC3 0xA9) counts as one character.
  for (unsigned char c : s) n += continuation(c) ? 0 : 1;
  return n;
}

// The first `limit` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (continuation(static_cast<unsigned char>(s[i]))) continue;
    // Stops at the lead byte of the character after the limit, so a multibyte character is never
    // cut: for "aéb" with limit 2, the cut falls before 'b' and gives "aé".
    if (seen == limit) return std::string(s.substr(0, i));
    ++seen;
  }
  return std::string(s);
}

// Without the control characters (U+0000..U+001F, U+007F..U+009F) of valid UTF-8 text.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls U+0080..U+009F are encoded as 0xC2 followed by 0x80..0x9F, and both bytes are
    // dropped; a 0xC2 at the very end is kept.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Decodes one scalar of valid UTF-8 at `i` and moves past it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i++]);
  // The lead byte gives the number of continuation bytes: for "é", 0xC3 0xA9 gives (0x03 << 6) |
  // 0x29 = 0xE9; a sequence cut short by the end of the text stops early.
  int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t v = more == 0 ? c : more == 1 ? (c & 0x1F) : more == 2 ? (c & 0x0F) : (c & 0x07);
  while (more-- > 0 && i < s.size()) v = (v << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return v;
}

// The second white-space-separated word of valid UTF-8 text, if any.
std::optional<std::string> second_word(std::string_view s) {
  int word = 0;
  bool in_word = false;
  std::size_t start = 0;
  // Decodes whole scalars, so non-ASCII white space also separates words; "HTTP/1.1 200 OK" gives
  // "200".
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const bool ws = is_white_space(next_scalar(s, i));
    if (!ws && !in_word) {
      in_word = true;
      start = at;
      ++word;
    } else if (ws && in_word) {
      in_word = false;
      if (word == 2) return std::string(s.substr(start, at - start));
    }
  }
  // The second word may run to the end of the text, with no white space after it.
  if (in_word && word == 2) return std::string(s.substr(start));
  return std::nullopt;
}

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  // An optional leading '+' is allowed, but the empty string and a lone "+" give no value.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Shifting a value above this by four bits would lose its top digit, so 17 significant hex
    // digits are refused instead of wrapping.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// Folds only A-Z, which is enough for the ASCII header names it is given.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the first header line named `name` (ASCII case ignored), trimmed.
std::optional<std::string> header(std::string_view head, std::string_view name) {
  // The search starts after the first newline, so the status line is never read as a header; lines
  // without a colon are skipped and the first match wins.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequal(trim_white_space(line.substr(0, colon)), name)) return trim_white_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Connects to 127.0.0.1:<port> within `limit`. Returns the connected blocking socket, or -1.
int connect_loopback(std::uint16_t port, milliseconds limit) {
  // Opened non-blocking so that poll can bound the connect; blocking mode is restored afterwards,
  // so later sends fall under SO_SNDTIMEO.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // A connect that finishes at once skips the wait; otherwise poll waits for the socket to become
  // writable, and the remaining time is worked out again after each EINTR.
  if (rc != 0 && errno == EINPROGRESS) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      // With no time left the result counts as a timeout without polling.
      rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone does not mean the connect succeeded; SO_ERROR reports whether it did.
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    else rc = -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends loop
    // over the rest, and a zero return counts as failure so the loop cannot spin.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string timed_out(milliseconds deadline) {
  // Whole seconds, rounded down: 30500 ms reads "Timed out after 30 seconds."
  return "Timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
         " seconds.";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VantrelState& v) {
  switch (v) {
    case VantrelState::ready: j = "ready"; return;
    case VantrelState::not_found: j = "not_found"; return;
    case VantrelState::not_running: j = "not_running"; return;
    case VantrelState::invalid: j = "invalid"; return;
  }
  // Reached only for a value outside the listed states.
  j = "invalid";
}

void to_json(nlohmann::ordered_json& j, const VantrelStatus& v) {
  j = nlohmann::ordered_json::object();
  j["state"] = nlohmann::ordered_json(v.state);
  j["message"] = v.message;
}

bool token_ok(std::string_view token) {
  // 16 to 128 characters from letters, digits, '-' and '_', so no CR, LF or other bytes can enter
  // the request head the token is placed into.
  if (token.size() < 16 || token.size() > 128) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EndpointRead check_endpoint_text(std::string_view bytes) {
  // lossy_utf8 changes any invalid byte sequence, so a mismatch means the text is not valid UTF-8.
  if (proc::lossy_utf8(bytes) != bytes) return invalid("it could not be read.");
  auto parsed = jsonr::parse(bytes);
  if (!parsed || !parsed->is_object()) return invalid("it is not valid.");
  RawEndpoint raw;
  if (!jsonr::optional(*parsed, "version", raw.version) || !jsonr::optional(*parsed, "port", raw.port) ||
      !jsonr::optional(*parsed, "token", raw.token))
    return invalid("it is not valid.");
  if (raw.version != 1) return invalid("it is from a different version of the protocol.");
  // The range is checked before the narrowing cast below, so that cast cannot wrap.
  if (raw.port < 1024 || raw.port > 65535) return invalid("its port is not allowed.");
  if (!token_ok(raw.token)) return invalid("its token is not valid.");
  return Endpoint{static_cast<std::uint16_t>(raw.port), std::move(raw.token)};
}

EndpointRead read_endpoint(const std::filesystem::path& home) {
  const std::filesystem::path file = home / kEndpointFile;
  struct stat before {};
  // An empty or relative home would find a file in whatever the working folder is.
  if (!home.is_absolute() || ::lstat(file.c_str(), &before) != 0) return VantrelStatus{VantrelState::not_found, kNotFound};
  if (!S_ISREG(before.st_mode)) return invalid("it is not a normal file.");
  if (static_cast<std::uint64_t>(before.st_size) > kMaxEndpointBytes) return invalid("it is too large.");
  // Any group or other permission bit refuses the file.
  if ((before.st_mode & 077) != 0)
    return invalid("other users on this Mac could read it. Restart Vantrel to fix its permissions.");

  // The checks above looked at the name; the file opened must be that same
  // regular file (never a link, never a FIFO that would block), checked again
  // on the open descriptor so a swap in between changes nothing.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // With O_NOFOLLOW, a link at the name fails with ELOOP, which is reported as "not a normal
  // file".
  if (fd.fd < 0) return errno == ELOOP ? invalid("it is not a normal file.") : invalid("it could not be read.");
  struct stat now {};
  if (::fstat(fd.fd, &now) != 0) return invalid("it could not be read.");
  // The device and inode must match what lstat saw, or the opened file is not the one checked by
  // name.
  if (!S_ISREG(now.st_mode) || now.st_dev != before.st_dev || now.st_ino != before.st_ino)
    return invalid("it is not a normal file.");
  if (static_cast<std::uint64_t>(now.st_size) > kMaxEndpointBytes) return invalid("it is too large.");
  if ((now.st_mode & 077) != 0)
    return invalid("other users on this Mac could read it. Restart Vantrel to fix its permissions.");

  // One byte more than allowed tells a file that grew after the check.
  std::string bytes(kMaxEndpointBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid("it could not be read.");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxEndpointBytes) return invalid("it is too large.");
  bytes.resize(got);
  return check_endpoint_text(bytes);
}

bool tcp_probe(std::uint16_t port) {
  // Any completed connect counts as a listener; the socket is closed at once.
  const int fd = connect_loopback(port, kProbeTime);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Discovery discover(const std::filesystem::path& home, const std::function<bool(std::uint16_t)>& probe) {
  EndpointRead read = read_endpoint(home);
  if (auto* status = std::get_if<VantrelStatus>(&read)) return {std::move(*status), std::nullopt};
  Endpoint& ep = std::get<Endpoint>(read);
  // The file is fine but nothing answers on its port; probe is passed in, so callers can use
  // tcp_probe or another check.
  if (!probe(ep.port)) return {{VantrelState::not_running, kNotRunning}, std::nullopt};
  return {{VantrelState::ready, "Vantrel is running on this Mac."}, std::move(ep)};
}

std::string request_body(std::string_view question, std::uint64_t timeout_seconds) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["prompt"] = std::string(question);
  j["source"] = "Dravelle";
  // The timeout is clamped to 10..300 seconds: 5 becomes 10 and 900 becomes 300.
  j["timeoutSeconds"] = timeout_seconds < 10 ? 10 : timeout_seconds > 300 ? 300 : timeout_seconds;
  return jsonr::dump(j);
}

std::string request_head(const Endpoint& endpoint, std::size_t body_bytes) {
  const std::string port = std::to_string(endpoint.port);
  // Connection: close asks the server to end the connection after its reply, which is also how a
  // reply without a length ends.
  return "POST /api/ask HTTP/1.1\r\n"
         "Host: 127.0.0.1:" + port + "\r\n"
         "X-Vantrel-Ask-Token: " + endpoint.token + "\r\n"
         "Content-Type: application/json\r\n"
         "Accept: application/json\r\n"
         "Content-Length: " + std::to_string(body_bytes) + "\r\n"
         "Connection: close\r\n"
         "\r\n";
}

Result<std::string> ask(const Endpoint& endpoint, std::string_view question, milliseconds timeout) {
  return ask_with_grace(endpoint, question, timeout, kGrace);
}

// An empty question, after trimming, fails with the same text as one over the limit.
Result<std::string> ask_with_grace(const Endpoint& endpoint, std::string_view question, milliseconds timeout,
                                   milliseconds grace) {
  const std::string q = trim_white_space(question);
  if (q.empty() || char_count(q) > kMaxQuestionChars) return fail(kTooLongQuestion);
  // The body tells Vantrel timeout in whole seconds, and the client waits grace longer, so
  // Vantrel's own timeout reply can still arrive.
  const milliseconds deadline = timeout + grace;

  // Connecting has its own three-second limit, apart from the reply deadline.
  Fd sock(connect_loopback(endpoint.port, milliseconds(3000)));
  if (sock.fd < 0) return fail(kNotRunning);

  const std::string body =
      request_body(q, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  // Ten seconds per blocked send, so a peer that stops reading cannot hold the request forever.
  timeval write_limit{10, 0};
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
  if (!send_all(sock.fd, request_head(endpoint, body.size())) || !send_all(sock.fd, body))
    return fail("Could not send the question to Vantrel.");

  const auto start = Clock::now();
  std::string received;
  char buf[8192];
  for (;;) {
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (spent >= deadline) return fail(timed_out(deadline));
    pollfd p{sock.fd, POLLIN, 0};
    // Each poll waits only for the time left before the deadline, so EINTR and short reads never
    // stretch it.
    const int ready = ::poll(&p, 1, static_cast<int>((deadline - spent).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail(timed_out(deadline));
    if (ready < 0) break;
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fail(timed_out(deadline));
    if (n <= 0) break;  // closed, or a read error: decode what came
    received.append(buf, static_cast<std::size_t>(n));
    // The size limit is checked after every piece, before the buffer is decoded again.
    if (received.size() >= kMaxReceived) return fail(kTooLarge);
    // An agent may keep the connection open after its reply: a reply whose
    // declared length has arrived is answered now, not at the deadline.
    if (reply_complete(received)) break;
  }
  auto reply = parse_http(received);
  if (!reply) return fail(reply.error());
  return parse_reply(reply->status, reply->body);
}

namespace {

// Decodes one reply. With `more_may_come` (the connection is still open) a
// reply that could still grow gives none instead of its error: the head not
// yet ended, fewer bytes than its Content-Length, a chunk not yet whole, the
// zero chunk's trailer section not yet ended, or no length declared at all
// (such a reply ends only when the connection closes). What no further byte
// can change is decided at once. `keep_body` off skips copying the body, for
// the completeness check made after every piece.
std::optional<Result<HttpReply>> decode(std::string_view received, bool more_may_come, bool keep_body) {
  // A head ends at the first empty line; anything shorter than four bytes cannot hold it.
  const std::size_t blank = received.size() <= 3 ? std::string_view::npos : received.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    if (more_may_come) return std::nullopt;
    return fail(kNotProper);
  }
  const std::string head = proc::lossy_utf8(received.substr(0, blank));
  std::string_view rest = received.substr(blank + 4);

  std::string_view status_line(head);
  status_line = status_line.substr(0, status_line.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  const auto word = second_word(status_line);
  // The status must be a count of at most 65535 before the cast to 16 bits.
  const auto status = word ? proc::parse_count(*word) : std::nullopt;
  if (!status || *status > 65535) return fail(kNotProper);

  HttpReply out;
  out.status = static_cast<std::uint16_t>(*status);
  const auto encoding = header(head, "transfer-encoding");
  bool chunked = false;
  if (encoding) {
    std::string lower = *encoding;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any value containing "chunked", in any case, selects chunked decoding, and that takes
    // precedence over Content-Length.
    chunked = lower.find("chunked") != std::string::npos;
  }
  if (chunked) {
    std::uint64_t decoded = 0;
    for (;;) {
      const std::size_t eol = rest.size() < 2 ? std::string_view::npos : rest.find("\r\n");
      if (eol == std::string_view::npos) {
        if (more_may_come) return std::nullopt;
        return fail(kCutOff);
      }
      std::string_view size_line = rest.substr(0, eol);
      // Chunk extensions after ';' are dropped before the hex size is read: "1a;x=y" gives 26.
      size_line = size_line.substr(0, size_line.find(';'));
      const auto size = parse_hex(trim_white_space(proc::lossy_utf8(size_line)));
      if (!size) return fail(kNotUnderstood);
      rest.remove_prefix(eol + 2);
      if (*size == 0) {
        // The body ends here. On an open connection the reply is whole once
        // the trailer section is: an empty line at once, or trailer lines and
        // then an empty line.
        if (more_may_come && !rest.starts_with("\r\n") && rest.find("\r\n\r\n") == std::string_view::npos)
          return std::nullopt;
        break;
      }
      // Needs the chunk data and the two bytes after it; those two bytes are skipped without being
      // read.
      if (*size > rest.size() || rest.size() - *size < 2) {
        if (more_may_come) return std::nullopt;
        return fail(kCutOff);
      }
      if (keep_body) out.body.append(rest.substr(0, *size));
      decoded += *size;
      rest.remove_prefix(*size + 2);
      // The total decoded size is checked after each chunk, so a long run of small chunks is also
      // stopped.
      if (decoded > kMaxBody) return fail(kTooLarge);
    }
    return out;
  }
  if (const auto length_text = header(head, "content-length")) {
    if (const auto length = proc::parse_count(*length_text)) {
      // Bytes beyond the declared length are ignored; a Content-Length that is not a count falls
      // through to the close-delimited case.
      if (rest.size() < *length) {
        if (more_may_come) return std::nullopt;
        return fail(kCutOff);
      }
      if (keep_body) out.body = std::string(rest.substr(0, *length));
      return out;
    }
  }
  // With no length declared, an open connection never counts as complete, so ask keeps reading
  // until the close or the deadline.
  if (more_may_come) return std::nullopt;
  if (keep_body) out.body = std::string(rest);
  return out;
}

}  // namespace

// Any value counts as complete, a failure included, so a reply already known to be bad also ends
// the reading, and parse_http then reports it.
bool reply_complete(std::string_view received) { return decode(received, true, false).has_value(); }

// With more_may_come off, every path in decode returns a value, which the dereference depends on.
Result<HttpReply> parse_http(std::string_view received) { return *decode(received, false, true); }

Result<std::string> parse_reply(std::uint16_t status, std::string_view body) {
  nlohmann::json reply;
  // A body that is not JSON leaves reply null, so text_at gives empty text and only the status
  // decides the outcome.
  if (auto parsed = jsonr::parse(body)) reply = std::move(*parsed);
  auto text_at = [](const nlohmann::json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const nlohmann::json none;
  const nlohmann::json& error =
      reply.is_object() && reply.contains("error") ? reply.at("error") : none;
  const std::string code = text_at(error, "code");
  // The error message loses its control characters and is cut to a fixed number of characters
  // before it can reach the user.
  const std::string message = first_chars(without_controls(text_at(error, "message")), kMaxErrorMessageChars);

  const bool ok_false = reply.is_object() && reply.contains("ok") && reply.at("ok").is_boolean() &&
                        !reply.at("ok").get<bool>();
  // A 200 succeeds only without "ok": false and with a non-blank "answer", which is returned
  // untrimmed; a 200 with "ok": false falls through to the error mapping below.
  if (status == 200 && !ok_false) {
    std::string answer = text_at(reply, "answer");
    if (trim_white_space(answer).empty()) return fail("Vantrel answered with nothing. Try again.");
    return answer;
  }
  // Each test lets a known code decide before the status does: a 403 with code "busy" skips this
  // line and is reported as busy.
  if (code == "forbidden" || status == 401 || (status == 403 && code.empty())) return fail(kRejected);
  if (code == "busy" || status == 409 || status == 429 || (status == 503 && code.empty())) return fail(kBusy);
  if (code == "timeout" || status == 504) return fail("Vantrel did not answer in time. Try again.");
  if (code == "demo-mode" || code == "chat-disabled")
    return fail("Vantrel has chat turned off, so it cannot answer questions.");
  if (code == "claude-cli-missing") return fail("Vantrel cannot find Claude on this Mac, so it cannot answer.");
  if (status == 405 || (status == 404 && code.empty()))
    return fail("This version of Vantrel cannot answer questions from other apps yet. Update Vantrel.");
  // Otherwise the status and the cleaned message are reported, for example "Vantrel returned an
  // error (status 500): boom".
  const std::string prefix = "Vantrel returned an error (status " + std::to_string(status) + ")";
  if (!message.empty()) return fail(prefix + ": " + message);
  return fail(prefix + ".");
}

}  // namespace dravelle::vantrel
