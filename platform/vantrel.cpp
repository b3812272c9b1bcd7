// Stand-in for Vantrel, the companion agent, on this Linux machine. It listens
// on 127.0.0.1 (a free port), publishes HOME/.orvanta/vantrel-ask.json (mode
// 0600, version 1, the port and a fresh random token; written atomically, never
// through a link) and answers POST /api/ask carrying that token in
// X-Vantrel-Ask-Token with {"ok":true,"answer":...}, made offline the same way
// as the Claude tool stand-in's answers. A missing or wrong token gets 403 with
// the code "forbidden". It also serves a small local page on the page port
// (DRAVELLE_VANTREL_PAGE_PORT, else 4747) when that port is free. Not a model:
// nothing leaves the machine.
//
//   vantrel [--parent-pid PID]
//
// Runs until SIGTERM, SIGINT or SIGHUP, or until process PID is gone; then it
// removes the endpoint file (only when it is still the one it wrote).
// Exit status: 0 stopped, 1 could not start, 2 usage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "standin_answer.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Together with HOME these name the endpoint file, HOME/.orvanta/vantrel-ask.json.
constexpr const char* kFolder = ".orvanta";
constexpr const char* kFile = "vantrel-ask.json";
// A head that grows past this without a blank line ends in 413.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024;  // a 4,000-character question fits many times over
// Counted in UTF-8 code points by char_count, not in bytes.
constexpr std::size_t kMaxQuestionChars = 4000;
constexpr auto kRequestTime = std::chrono::seconds(10);  // one slow client never holds the server longer

// Only on_signal sets this, and the main loop reads it each time poll wakes.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void say(const std::string& text) { std::fprintf(stderr, "vantrel: %s\n", text.c_str()); }

// Accepts decimal digits only: no sign, no spaces, and not empty. It stops as soon as the value
// passes `max`, so it never overflows. For example, "70000" with max 65535 fails at the fifth
// digit, because 7000 × 10 > 65535.
std::optional<unsigned long> parse_number(const char* s, unsigned long max) {
  if (!s || !*s) return std::nullopt;
  unsigned long v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Fills 24 random bytes, retrying partial reads and EINTR, and returns 48 lowercase hex digits. It
// returns an empty string when getrandom fails, and main treats that as unable to start.
std::string new_token() {
  unsigned char raw[24];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  // The high nibble comes first, so the byte 0xA3 becomes "a3".
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t.push_back(hex[c >> 4]);
    t.push_back(hex[c & 15]);
  }
  return t;
}

// Compares in time that depends only on the lengths.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte is folded into `diff`, so the loop never stops early at the first mismatch.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. It returns false on any error other than
// EINTR, including a send that times out under SO_SNDTIMEO.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A listening socket on 127.0.0.1:port (0: a free one); -1 when it cannot be had.
int listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets a fixed port such as the page port be bound again while old connections on
  // it are still in TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns 0 when the address cannot be read. main's check for ports below 1024 rejects that case
// too.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The endpoint file, written into the folder opened without following links,
// under a temporary name first and renamed into place, so a reader never sees
// half a file and a link planted at the name is replaced, not written through.
struct EndpointFile {
  // The folder stays open, so remove() works in the same folder the file was written to.
  int dir = -1;
  dev_t dev = 0;
  // Device and inode of the published file. remove() compares them before deleting.
  ino_t ino = 0;
  bool written = false;

  std::string publish(const std::string& home, std::uint16_t port, const std::string& token) {
    if (home.empty() || home.front() != '/') return "HOME is not an absolute folder.";
    const std::string folder = home + "/" + kFolder;
    // Only a folder created here gets 0700. A folder that already exists keeps its mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder + ": " + std::strerror(errno);
    dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return folder + ": " + std::strerror(errno);
    // A hidden name unique to this process, such as ".vantrel-ask.json.1234.tmp". A stale file
    // left under it is removed first, because O_EXCL would otherwise fail.
    const std::string tmp = std::string(".") + kFile + "." + std::to_string(::getpid()) + ".tmp";
    (void)::unlinkat(dir, tmp.c_str(), 0);
    const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return folder + "/" + tmp + ": " + std::strerror(errno);
    json j = json::object();
    j["version"] = 1;
    j["port"] = port;
    j["token"] = token;
    const std::string text = j.dump() + "\n";
    // fchmod sets exactly 0600 on the new file, whatever umask did to the creation mode.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = text;
    while (ok && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    struct stat st {};
    // fstat runs before close so that st holds the inode, which the rename keeps under the final
    // name.
    ok = ok && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok || ::renameat(dir, tmp.c_str(), dir, kFile) != 0) {
      // errno is saved before unlinkat can change it.
      const std::string why = std::strerror(errno);
      (void)::unlinkat(dir, tmp.c_str(), 0);
      return folder + "/" + kFile + ": " + why;
    }
    // The identity is recorded only after the rename succeeded, so remove() never deletes a file
    // this process did not put in place.
    dev = st.st_dev;
    ino = st.st_ino;
    written = true;
    return {};
  }

  // Removes the file only while it is still ours: a newer agent's file stays.
  void remove() {
    if (!written) return;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW means a link or a newer agent's file shows a different inode and is left
    // alone.
    if (::fstatat(dir, kFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino)
      (void)::unlinkat(dir, kFile, 0);
    // Cleared so that the destructor, after an explicit remove(), deletes nothing.
    written = false;
  }

  // Covers every return from main after publish. When publish failed, `written` is false, so this
  // only closes the folder.
  ~EndpointFile() {
    remove();
    if (dir >= 0) ::close(dir);
  }
};

// `head` is everything before the blank line, request line included. `body` is exactly
// Content-Length bytes.
struct Request {
  std::string method, target, head, body;
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Trailing CR is also cut, because header lines are split at LF and keep their CR.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of the first header line named `name` (ASCII case ignored).
std::optional<std::string> header(std::string_view head, std::string_view name) {
  // Starting after the first LF skips the request line. For example, "Content-Length: 12\r" yields
  // "12". A head with no LF has no headers.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    const std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequal(trim(line.substr(0, colon)), name))
      return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

enum class ReadResult { ok, nothing, bad, too_large };

// Reads one request: a head of at most kMaxHead bytes and a Content-Length body
// of at most kMaxBody bytes, all within kRequestTime.
ReadResult read_request(int fd, Request& req) {
  // One deadline for the whole request, not for each read.
  const auto until = Clock::now() + kRequestTime;
  std::string got;
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  char buf[8192];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        req.head = got.substr(0, head_end);
        // The request line runs up to the first CR and is split at its first two spaces. "GET /"
        // with no version therefore has no second space and is bad.
        const std::string_view line = std::string_view(req.head).substr(0, req.head.find('\r'));
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) return ReadResult::bad;
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        // Any Transfer-Encoding is refused, so Content-Length is the only way a body is framed.
        if (header(req.head, "transfer-encoding")) return ReadResult::bad;
        const auto length = header(req.head, "content-length");
        if (length) {
          // The limit kMaxBody+1 tells the two failures apart. All digits but too big, such as
          // "9999999", gives 413. Anything else, such as "12a", "-1" or an empty value, is bad.
          const auto n = parse_number(length->c_str(), kMaxBody + 1);
          const bool digits = !length->empty() && length->find_first_not_of("0123456789") == std::string::npos;
          if (!n) return digits ? ReadResult::too_large : ReadResult::bad;
          if (*n > kMaxBody) return ReadResult::too_large;
          want = *n;
        }
      } else if (got.size() > kMaxHead) {
        return ReadResult::too_large;
      }
    }
    // Bytes past the declared body are ignored here. finish() drains them later.
    if (head_end != std::string::npos && got.size() >= head_end + 4 + want) {
      req.body = got.substr(head_end + 4, want);
      return ReadResult::ok;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Running out of time counts as an unreadable request and gets 400.
    if (left <= 0) return ReadResult::bad;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadResult::bad;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A connection closed before any byte is "nothing". One closed partway through is "bad".
    if (n <= 0) return got.empty() ? ReadResult::nothing : ReadResult::bad;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
  }
  return "Error";
}

// `extra` must be whole header lines, each ending in CRLF. Every reply closes the connection and
// forbids caching.
void send_reply(int fd, int status, std::string_view type, std::string_view body, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  out += "Content-Type: ";
  out.append(type);
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out.append(extra);
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out.append(body);
  (void)write_all(fd, out);
}

// The replace handler turns invalid UTF-8 into replacement characters instead of letting dump
// throw.
void send_json(int fd, int status, const json& body, std::string_view extra = {}) {
  send_reply(fd, status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), extra);
}

void send_error(int fd, int status, const char* code, const char* message, std::string_view extra = {}) {
  json e = json::object();
  e["code"] = code;
  e["message"] = message;
  json j = json::object();
  j["ok"] = false;
  j["error"] = std::move(e);
  send_json(fd, status, j, extra);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Every byte that is not a continuation byte (10xxxxxx) is counted. The two-byte "é" therefore
  // counts as one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Checks run in a fixed order: read errors, path, method, token, Content-Length, then body. A
// wrong path therefore gets 404 even without a token.
void serve_ask(int fd, const std::string& token) {
  Request req;
  switch (read_request(fd, req)) {
    case ReadResult::nothing: return;  // a readiness probe
    case ReadResult::bad: return send_error(fd, 400, "bad-request", "The request could not be read.");
    case ReadResult::too_large: return send_error(fd, 413, "too-large", "The request is too large.");
    case ReadResult::ok: break;
  }
  if (req.target != "/api/ask") return send_error(fd, 404, "not-found", "Only /api/ask is served here.");
  if (req.method != "POST") return send_error(fd, 405, "method-not-allowed", "Use POST.", "Allow: POST\r\n");
  const auto sent = header(req.head, "x-vantrel-ask-token");
  if (!sent || !same_token(*sent, token))
    return send_error(fd, 403, "forbidden", "The ask token is missing or wrong.");
  // A head with no Content-Length reads as an empty body. This check rejects it with 411, using
  // the code "bad-request".
  if (!header(req.head, "content-length"))
    return send_error(fd, 411, "bad-request", "The request has no Content-Length.");
  // Parsing without exceptions yields a discarded value on bad JSON. That value is not an object,
  // so it gets 400.
  const json body = json::parse(req.body, nullptr, false);
  const auto prompt = body.is_object() ? body.find("prompt") : body.end();
  // The prompt must hold something other than spaces, tabs, CR and LF. For " \n ", trim leaves
  // "\n", which contains only LF, so it is refused.
  if (!body.is_object() || prompt == body.end() || !prompt->is_string() ||
      trim(prompt->get_ref<const std::string&>()).find_first_not_of("\r\n") == std::string_view::npos)
    return send_error(fd, 400, "bad-request", "The request needs a question in \"prompt\".");
  const std::string& question = prompt->get_ref<const std::string&>();
  if (char_count(question) > kMaxQuestionChars)
    return send_error(fd, 400, "bad-request", "The question is longer than 4000 characters.");
  json reply = json::object();
  reply["ok"] = true;
  reply["answer"] = standin::answer(question, "Vantrel");
  send_json(fd, 200, reply);
}

void serve_page(int fd) {
  static constexpr std::string_view kPage =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vantrel (stand-in)</title></head>\n"
      "<body><h1>Vantrel (stand-in)</h1><p>This is Dravelle's local stand-in for Vantrel on this machine. It answers "
      "questions from Dravelle offline and has no chat of its own.</p></body></html>\n";
  Request req;
  // Unlike serve_ask, any read failure here closes the connection with no reply.
  if (read_request(fd, req) != ReadResult::ok) return;
  if (req.method != "GET" && req.method != "HEAD")
    return send_reply(fd, 405, "text/plain", "Use GET.\n", "Allow: GET, HEAD\r\n");
  if (req.target != "/") return send_reply(fd, 404, "text/plain", "Not found.\n");
  // A HEAD reply is sent with an empty body, so its Content-Length is 0.
  const std::string_view body = req.method == "HEAD" ? std::string_view() : kPage;
  send_reply(fd, 200, "text/html; charset=utf-8", body,
             "Content-Security-Policy: default-src 'none'\r\nX-Content-Type-Options: nosniff\r\n");
}

// Ends the connection after the reply. Unread request bytes would make the
// close reset the connection, and the client could lose the reply with it:
// what is left is read and dropped first, bounded in bytes and time.
void finish(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  // Draining is bounded by 500 ms and 4 × kMaxBody bytes, which is 1 MiB.
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  std::size_t dropped = 0;
  char buf[8192];
  while (dropped < 4 * kMaxBody) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

// Signal 0 only checks that the process exists. Only ESRCH counts as gone, so EPERM keeps the
// agent running. A parent of 0 means nothing is watched.
bool parent_gone(pid_t parent) { return parent > 0 && ::kill(parent, 0) != 0 && errno == ESRCH; }

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A "--parent-pid" with no value after it falls through to the usage error.
    if (a == "--parent-pid" && i + 1 < argc) {
      // Values above this limit, or 0, are refused with exit 2.
      const auto pid = parse_number(argv[++i], 0x3FFFFFFF);
      if (!pid || *pid == 0) {
        say("--parent-pid needs a process id");
        return 2;
      }
      parent = static_cast<pid_t>(*pid);
    } else {
      std::fprintf(stderr, "usage: vantrel [--parent-pid PID]\n");
      return 2;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a signal wakes the poll below
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const int ask_fd = listen_loopback(0);
  const std::uint16_t port = ask_fd < 0 ? 0 : bound_port(ask_fd);
  // Also catches a failed listen or getsockname, where the port is 0.
  if (port < 1024) {
    say("could not listen on 127.0.0.1");
    return 1;
  }
  const std::string token = new_token();
  if (token.empty()) {
    say("could not make a token");
    return 1;
  }

  std::uint16_t page_port = 4747;
  if (const char* v = std::getenv("DRAVELLE_VANTREL_PAGE_PORT"); v && *v) {
    const auto p = parse_number(v, 65535);
    // An invalid value or 0 is ignored silently, and 4747 stays.
    if (p && *p >= 1) page_port = static_cast<std::uint16_t>(*p);
  }
  const int page_fd = listen_loopback(page_port);
  // The page is optional: with page_fd at -1, only the ask socket is polled.
  if (page_fd < 0) say("port " + std::to_string(page_port) + " is taken; the local page is not served");

  const char* home = std::getenv("HOME");
  EndpointFile endpoint;
  // Publishing comes after listening, so the file only names a port that already accepts
  // connections.
  if (const std::string error = endpoint.publish(home ? home : "", port, token); !error.empty()) {
    say("could not write the endpoint file: " + error);
    return 1;
  }
  say("answering on 127.0.0.1:" + std::to_string(port) +
      (page_fd >= 0 ? ", local page on 127.0.0.1:" + std::to_string(page_port) : std::string()));

  // The 250 ms poll timeout bounds how long it takes to notice that the parent has gone.
  while (!g_stop && !parent_gone(parent)) {
    pollfd fds[2] = {{ask_fd, POLLIN, 0}, {page_fd, POLLIN, 0}};
    const int ready = ::poll(fds, page_fd >= 0 ? 2 : 1, 250);
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // When only one entry is polled, the second one's revents stays 0 and it is skipped.
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that stops reading can block a reply for at most five seconds.
      const timeval limit{5, 0};
      (void)::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // Connections are served one at a time, so a slow client can hold up the others for up to
      // kRequestTime.
      if (i == 0) serve_ask(c, token);
      else serve_page(c);
      finish(c);
      ::close(c);
    }
  }
  // Removes the file before reporting the stop. The destructor would otherwise do it on return.
  endpoint.remove();
  say("stopped");
  return 0;
}
