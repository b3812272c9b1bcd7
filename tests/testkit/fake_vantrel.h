// A loopback HTTP server standing in for Vantrel in tests: writes the endpoint file and answers each request as scripted.
//
//   testkit::FakeVantrel v;                       // listens on 127.0.0.1, a free port
//   v.write_endpoint(home);                       // HOME/.orvanta/vantrel-ask.json, mode 0600
//   v.reply({{FakeVantrel::plain(200, R"({"ok":true,"answer":"hi"})")}});
//   ... ask ...; v.requests();                    // what arrived, head and body
//
// Each accepted connection reads one request (head and Content-Length body),
// then writes the pieces of the current reply in order, each after its delay,
// and closes (a last hold_open() piece keeps the connection open instead, as
// an agent that keeps connections alive does). A delay is cut short when the server goes away. A connection
// closed before sending anything (a readiness probe) is neither recorded nor answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class FakeVantrel {
 public:
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // waited before these bytes are written
  };
  static constexpr const char* kToken = "fake-vantrel-token_0123456789";

  FakeVantrel();
  ~FakeVantrel();
  FakeVantrel(const FakeVantrel&) = delete;
  FakeVantrel& operator=(const FakeVantrel&) = delete;

  std::uint16_t port() const { return port_; }
  // The reply for every following request.
  void reply(std::vector<Piece> pieces);
  // Every request received so far, whole.
  std::vector<std::string> requests() const;
  // Writes the endpoint file for this server into `home` (version 1, kToken).
  void write_endpoint(const std::filesystem::path& home) const;

  // A reply with a Content-Length body.
  static std::string plain(int status, const std::string& body);
  // A chunked reply, one chunk per text, closed by the zero chunk.
  static std::string chunked(int status, const std::vector<std::string>& chunks);
  // Writes nothing and keeps the connection open until the server goes away.
  static Piece hold_open() { return {"", std::chrono::minutes(10)}; }

 private:
  void serve();
  void answer(int fd);
  bool wait_or_stop(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Piece> reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Writes `content` as HOME/.orvanta/vantrel-ask.json with `mode`, creating the folder.
std::filesystem::path write_vantrel_endpoint(const std::filesystem::path& home, const std::string& content,
                                             unsigned mode = 0600);

}  // namespace testkit
