/*
 * Provides socket helpers for the fake servers. listen_loopback opens a listener on a port the
 * system picks. accept_within polls first, so a serving loop can check its stop flag between
 * waits. read_request gathers one request by finding the end of the head, taking the body size
 * from content_length, and stopping once the head and that many body bytes have arrived. send_all
 * pushes out a whole buffer.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace testkit {

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind or listen failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int accept_within(int listen_fd, int wait_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

namespace {

// The value of the Content-Length line of `head` (any case), 0 when it has none.
std::size_t content_length(const std::string& head) {
  static const std::string kName = "content-length:";
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    // Only the head's characters are lowered, since kName is already lower case; "Content-Length:
    // 12" matches, and strtoull skips the space and gives 12.
    if (end - at > kName.size() &&
        std::equal(kName.begin(), kName.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      return std::strtoull(head.c_str() + at + kName.size(), nullptr, 10);
    // Skips past the CRLF; once end reaches head.size() the loop ends.
    at = end + 2;
  }
  return 0;
}

}  // namespace

RawRequest read_request(int fd, const std::atomic<bool>& stop) {
  RawRequest req;
  // want stays npos until the blank line arrives, so until then the loop runs on the time and stop
  // limits alone.
  std::size_t want = std::string::npos;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stop && req.text.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed peer (0) or an error ends the read; a probe that closes at once leaves text empty.
    if (n <= 0) break;
    req.text.append(buf, static_cast<std::size_t>(n));
    if (req.head_end == std::string::npos) {
      req.head_end = req.text.find("\r\n\r\n");
      if (req.head_end != std::string::npos) {
        req.body_size = content_length(req.text.substr(0, req.head_end));
        // For example, head_end 40 and Content-Length 12 give want 56: 40 head bytes, 4 for the
        // blank line and 12 body bytes.
        want = req.head_end + 4 + req.body_size;
      }
    }
  }
  // whole is false after a timeout, a stop, or a close before all the announced bytes came.
  req.whole = req.head_end != std::string::npos && req.text.size() >= want;
  return req;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // With MSG_NOSIGNAL, a peer that has gone makes send fail instead of raising SIGPIPE, and the
    // loop returns.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace testkit
