/*
 * Provides the peers for the transport tests. LoopbackServer's thread accepts one connection at a
 * time, reads it with read_request and parses the head into an HttpRequest. It records the request
 * under mu_, then lets the handler's response choose between raw bytes, a held connection and a
 * built answer. ArgvWatch starts a thread at construction that scans /proc over and over for
 * argument lists holding a needle; finish() stops it, runs one last scan and returns the hits.
 * fake_claude returns the compile-time macro DRAVELLE_FAKE_CLAUDE as a path.
 */
#include "peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "loopback.h"

namespace testkit {

std::filesystem::path fake_claude() { return DRAVELLE_FAKE_CLAUDE; }

// Names are compared exactly and are stored in lower case, so callers pass lower-case names; the
// first match wins.
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the status line uses the phrase; statuses not listed get "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// The method, target and headers (names in lower case) of a request's head.
void parse_head(const std::string& head, HttpRequest& req) {
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // "POST /v1/ask HTTP/1.1" gives sp1 4 and sp2 12, so method "POST" and target "/v1/ask"; with a
  // single space, sp1 equals sp2 and the target is empty.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = sp1 == sp2 ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      // Only leading spaces are stripped from a value; lines without a colon are skipped.
      v.erase(0, v.find_first_not_of(' '));
      req.headers.emplace_back(lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
}

}  // namespace

LoopbackServer::LoopbackServer(std::function<HttpResponse(const HttpRequest&)> handler)
    : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // serve() checks stop_ between its 50 ms accept waits, and read_request and the delay check it
  // too, so join returns soon unless a handler call is still running.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackServer::serve() {
  while (!stop_) {
    const int fd = accept_within(listen_fd_, 50);
    if (fd < 0) continue;
    const RawRequest raw = read_request(fd, stop_);
    // Cut-off or timed-out requests and probes are neither recorded nor passed to the handler;
    // their connection is just closed.
    if (raw.whole) {
      HttpRequest req;
      parse_head(raw.head(), req);
      req.body = raw.body();
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so requests() can show it while the
        // answer is still pending.
        requests_.push_back(req);
      }
      HttpResponse res = handler_(req);
      // The delay is slept in 10 ms steps so that a stop ends it early.
      for (auto until = std::chrono::steady_clock::now() + res.delay; !stop_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // raw takes precedence over hang, and both take precedence over the built answer.
      if (!res.raw.empty()) {
        send_all(fd, res.raw);
      } else if (res.hang) {
        // Holds the connection until the client gives up or the server stops.
        char c;
        while (!stop_) {
          pollfd q{fd, POLLIN, 0};
          // A ready read that returns 0 or fails means the client closed; polling every 50 ms lets
          // stop_ end the hold.
          if (::poll(&q, 1, 50) > 0 && ::read(fd, &c, 1) <= 0) break;
        }
      } else {
        send_all(fd, "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                          "\r\nContent-Type: " + res.content_type + "\r\nContent-Length: " +
                          std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body);
      }
    }
    ::close(fd);
  }
}

ArgvWatch::ArgvWatch(std::string needle) : needle_(std::move(needle)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      scan_once();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a short breath between scans, not a busy loop
    }
  });
}

ArgvWatch::~ArgvWatch() {
  // After finish() has joined the thread, it is no longer joinable, so the destructor does not
  // scan again.
  if (thread_.joinable()) finish();
}

std::vector<std::string> ArgvWatch::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // This last scan runs after the thread has stopped, so the result includes a full pass made
  // after everything the test did before finish().
  scan_once();
  std::lock_guard lock(mu_);
  return hits_;
}

void ArgvWatch::scan_once() {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    // Only numeric /proc entries are processes; a process that exits before open is skipped when
    // open fails.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string file = std::string("/proc/") + e->d_name + "/cmdline";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0 && cmd.size() < (1u << 20)) cmd.append(buf, got);
    ::close(fd);
    if (cmd.find(needle_) == std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes, so "a\0b\0" becomes "a b ".
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    std::lock_guard lock(mu_);
    hits_.push_back(cmd);
  }
  ::closedir(d);
  // The count rises only after a pass that could open /proc, so scans() stays 0 when none could.
  ++scans_;
}

}  // namespace testkit
