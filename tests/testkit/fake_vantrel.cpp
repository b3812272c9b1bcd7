/*
 * Runs a scripted HTTP server on a background thread. The constructor opens a loopback listener
 * and starts serve(), which accepts one connection at a time and hands it to answer(). answer()
 * reads a request, records it and writes the pieces of a reply copied under the mutex. m_ guards
 * reply_ and requests_, so a test can change the reply or read the requests while the thread runs.
 * The destructor sets stop_ under the lock and notifies cv_, which cuts short any piece delay,
 * then joins the thread before closing the listener.
 */
#include "fake_vantrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "loopback.h"
#include "testkit.h"

namespace testkit {

namespace {

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " Fake\r\n"; }

}  // namespace

// listen_loopback fills port_ before the thread starts, so port() and write_endpoint() are usable
// as soon as the constructor returns.
FakeVantrel::FakeVantrel() {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeVantrel::~FakeVantrel() {
  {
    // Setting stop_ while holding m_ means wait_or_stop cannot check the predicate and then miss
    // the notify that follows.
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

void FakeVantrel::reply(std::vector<Piece> pieces) {
  std::lock_guard lock(m_);
  reply_ = std::move(pieces);
}

std::vector<std::string> FakeVantrel::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

void FakeVantrel::write_endpoint(const std::filesystem::path& home) const {
  // The JSON is built by hand; port 40123, for example, gives
  // {"version":1,"port":40123,"token":"<kToken>"}.
  write_vantrel_endpoint(home, R"({"version":1,"port":)" + std::to_string(port_) + R"(,"token":")" + kToken + "\"}");
}

std::string FakeVantrel::plain(int status, const std::string& body) {
  return status_line(status) + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string FakeVantrel::chunked(int status, const std::vector<std::string>& chunks) {
  std::string out = status_line(status) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  for (const auto& c : chunks) {
    // Chunk sizes are hexadecimal, so a 26-byte text goes out as "1a\r\n", the text, then "\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

bool FakeVantrel::wait_or_stop(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  // wait_for returns the predicate's value, so the negated result is true only when the whole
  // delay passed without a stop.
  return !cv_.wait_for(lock, d, [&] { return stop_.load(); });
}

void FakeVantrel::serve() {
  while (!stop_) {
    // The 50 ms accept wait lets the loop notice stop_ within about that time.
    const int fd = accept_within(listen_fd_, 50);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void FakeVantrel::answer(int fd) {
  const std::string request = read_request(fd, stop_).text;
  // A connection closed without a word is a readiness probe, not a request.
  if (request.empty()) return;
  std::vector<Piece> pieces;
  {
    std::lock_guard lock(m_);
    requests_.push_back(request);
    // Working from a copy lets the thread send without holding m_, so reply() and requests() never
    // wait behind a delay.
    pieces = reply_;
  }
  for (const auto& piece : pieces) {
    // A stop during a delay ends the answer, and the remaining pieces are not sent.
    if (piece.delay.count() > 0 && !wait_or_stop(piece.delay)) return;
    send_all(fd, piece.bytes);
  }
}

std::filesystem::path write_vantrel_endpoint(const std::filesystem::path& home, const std::string& content,
                                             unsigned mode) {
  const auto file = home / ".orvanta" / "vantrel-ask.json";
  // Removing first makes write_file create a new file instead of writing into whatever stood
  // there, a link included.
  std::filesystem::remove(file);
  write_file(file, content);
  ::chmod(file.c_str(), mode);
  return file;
}

}  // namespace testkit
