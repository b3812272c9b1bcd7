// Peers for the AI transport tests: the fake Claude tool, a loopback HTTP server, and a watch on every process's arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// The built fake Claude tool (tests/fakes/fake_claude.cpp).
std::filesystem::path fake_claude();

// One request as the loopback server read it.
struct HttpRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;  // "" when absent
};

// What the server sends back: a built answer of status, type and body, or
// `raw` bytes as they stand (chunked, cut or garbled replies). hang keeps the
// connection open without answering until the client leaves or the server
// stops; delay waits before answering.
struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool hang = false;
  std::string raw;
  std::chrono::milliseconds delay{0};
};

// A thread-based HTTP/1.1 server on 127.0.0.1 and a free port, one
// connection at a time, each closed after its answer.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<HttpResponse(const HttpRequest&)> handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
  std::vector<HttpRequest> requests() const;

 private:
  void serve();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<HttpResponse(const HttpRequest&)> handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// Scans every process's argument list (/proc/<pid>/cmdline) over and over on
// a thread of its own while it lives, and keeps each one that holds `needle`.
class ArgvWatch {
 public:
  explicit ArgvWatch(std::string needle);
  ~ArgvWatch();
  // Stops the watch (after one last full scan) and returns the argument lists
  // that held the needle, arguments joined by spaces.
  std::vector<std::string> finish();
  // Full scans done so far; a check is only worth something when it is above zero.
  std::uint64_t scans() const { return scans_.load(); }

 private:
  void scan_once();
  std::string needle_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> scans_{0};
  std::mutex mu_;
  std::vector<std::string> hits_;
  std::thread thread_;
};

}  // namespace testkit
