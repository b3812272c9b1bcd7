// Loopback sockets for the fake servers of the tests: a listener on 127.0.0.1, accepting with a wait, reading one
// request, whole sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace testkit {

// A listening socket (close-on-exec) on 127.0.0.1 at a port the system picks,
// which is stored in `port`. Throws std::runtime_error when it cannot be made.
int listen_loopback(std::uint16_t& port);

// The socket (close-on-exec) of a connection that came to `listen_fd` within
// `wait_ms` milliseconds, or -1 when none came.
int accept_within(int listen_fd, int wait_ms);

// One request as read from a connection: all bytes read, where the head ends
// (the blank line, npos when it never came), the body size its Content-Length
// announces and whether head and body came whole.
struct RawRequest {
  std::string text;
  std::size_t head_end = std::string::npos;
  std::size_t body_size = 0;
  bool whole = false;
  std::string head() const { return head_end == std::string::npos ? text : text.substr(0, head_end); }
  std::string body() const { return head_end == std::string::npos ? "" : text.substr(head_end + 4, body_size); }
};

// Reads one HTTP request from `fd`: the head, then as many body bytes as its
// Content-Length announces. Gives up after 5 seconds, when the peer closes the
// connection, or once `stop` is set.
RawRequest read_request(int fd, const std::atomic<bool>& stop);

// Sends all of `data` without raising SIGPIPE; stops quietly when the peer has gone.
void send_all(int fd, const std::string& data);

}  // namespace testkit
