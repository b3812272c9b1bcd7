// Loopback sockets for the fake servers of the tests: a listener on 127.0.0.1, accepting with a wait, whole sends.
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

// A listening socket (close-on-exec) on 127.0.0.1 at a port the system picks,
// which is stored in `port`. Throws std::runtime_error when it cannot be made.
int listen_loopback(std::uint16_t& port);

// The socket (close-on-exec) of a connection that came to `listen_fd` within
// `wait_ms` milliseconds, or -1 when none came.
int accept_within(int listen_fd, int wait_ms);

// Sends all of `data` without raising SIGPIPE; stops quietly when the peer has gone.
void send_all(int fd, const std::string& data);

}  // namespace testkit
