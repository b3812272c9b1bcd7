#include "process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

extern char** environ;

namespace dravelle::proc {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> child_environment(const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool drop = false;
    for (const auto& u : unset)
      if (name == u) drop = true;
    if (!drop) env.emplace_back(kv);
  }
  return env;
}

}  // namespace

std::string os_error(int errnum) { return std::strerror(errnum); }

namespace {

// Writes to a pipe whose reader may be gone without the process-wide SIGPIPE
// ending the whole program: the signal is held for this thread during the
// write and a pending one is taken back before it is let through again.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t put = ::write(fd, data, size);
  const int saved = errno;
  if (put < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

}  // namespace

Result<Output> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Pipe in, out, err;
  if (options.capture &&
      (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0))
    return fail(os_error(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process reaches the child: a long-lived one (a
  // browser started through `open`) would otherwise keep our sockets and lock
  // files open for its whole life, whatever their close-on-exec flag says.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal handling and its own process group, so a
  // time-out can end it together with anything it started.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(options.unset_env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child changes folder before it starts the program, so a relative path
  // is made absolute here to keep meaning this process's working folder.
  std::string exec_path = program;
  if (options.cwd && !program.empty() && program.front() != '/' && program.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    if (!ec) exec_path = abs.string();
  }

  pid_t pid = -1;
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, exec_path.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error(rc));

  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  Output result;
  const std::size_t out_cap = options.max_output.value_or(SIZE_MAX);
  const std::size_t err_cap = options.max_error.value_or(out_cap);
  std::size_t written = 0;
  const std::string& input = options.stdin_data;
  if (input.empty()) in.close_end(1);
  else if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  using clock = std::chrono::steady_clock;
  const auto deadline = options.timeout ? clock::now() + *options.timeout : clock::time_point::max();
  bool ended = false;
  clock::time_point grace_end;
  int status = 0;
  std::array<char, 65536> buf;

  // One read of at most `at_most` bytes; the stream is closed at its end, on
  // an error and (with close_at_cap) at its cap. Returns the bytes read.
  auto read_once = [&](Pipe& p, std::string& sink, std::size_t cap, std::size_t at_most) -> std::size_t {
    const std::size_t room = sink.size() < cap ? cap - sink.size() : 0;
    // With close_at_cap nothing past the cap is read: the child finds its pipe closed.
    const std::size_t want = std::min({at_most, buf.size(), options.close_at_cap ? room : SIZE_MAX});
    ssize_t got = want ? ::read(p.fd[0], buf.data(), want) : 0;
    if (got <= 0) {
      if (got < 0 && errno == EINTR) return 0;
      if (want == 0) result.truncated = true;
      p.close_end(0);
      return 0;
    }
    if (static_cast<std::size_t>(got) > room) result.truncated = true;
    sink.append(buf.data(), std::min<std::size_t>(room, got));
    // Closed at the cap; whether more was coming is not known, and not read.
    if (options.close_at_cap && sink.size() >= cap) p.close_end(0);
    return static_cast<std::size_t>(got);
  };
  // Everything the child wrote before it ended is in the pipe by now: it is
  // taken whole, however busy this thread was when the child ended, while
  // what anything else writes meanwhile is left to the grace.
  auto take_held = [&](Pipe& p, std::string& sink, std::size_t cap) {
    int held = 0;
    if (p.fd[0] < 0 || ::ioctl(p.fd[0], FIONREAD, &held) != 0) return;
    for (std::size_t left = static_cast<std::size_t>(held); left > 0 && p.fd[0] >= 0;) {
      const std::size_t got = read_once(p, sink, cap, left);
      if (got == 0) break;
      left -= std::min(left, got);
    }
  };

  for (;;) {
    if (!ended) {
      // With nothing left to read or write and no time limit, the child is
      // simply waited for; otherwise it is looked at between polls.
      const bool idle = out.fd[0] < 0 && err.fd[0] < 0 && in.fd[1] < 0;
      const pid_t w = ::waitpid(pid, &status, idle && !options.timeout ? 0 : WNOHANG);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error(errno));
      if (w == pid) {
        ended = true;
        // Input is for the child alone: once it has ended, the rest is dropped.
        in.close_end(1);
        take_held(out, result.out, out_cap);
        take_held(err, result.err, err_cap);
        grace_end = clock::now() + kExitGrace;
      }
    }
    const bool reading = out.fd[0] >= 0 || err.fd[0] >= 0;
    // Once the child has ended, a process it started that still holds its
    // outputs is given the grace, not waited for.
    if (ended && (!reading || clock::now() >= grace_end)) break;
    if (!ended && clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }

    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
    if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    const auto until = ended ? grace_end : std::min(deadline, clock::now() + kPollInterval);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    const int pr = ::poll(fds.data(), n, static_cast<int>(std::max<long long>(0, left)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      // The pipes cannot be watched any more: only the child's end is awaited.
      out.close_end(0);
      err.close_end(0);
      in.close_end(1);
      continue;
    }
    auto readable = [&](int idx) { return idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)); };
    if (readable(idx_out)) read_once(out, result.out, out_cap, SIZE_MAX);
    if (readable(idx_err)) read_once(err, result.err, err_cap, SIZE_MAX);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write_no_sigpipe(in.fd[1], input.data() + written, input.size() - written);
      if (put > 0) written += put;
      // A write error means the child refuses the rest of its input; that is its affair.
      if (put < 0 && errno != EAGAIN && errno != EINTR) in.close_end(1);
      if (written >= input.size()) in.close_end(1);
    }
  }

  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::string();
}

std::string signal_text(int sig) {
  const std::string name = signal_name(sig);
  return std::to_string(sig) + (name.empty() ? "" : " (" + name + ")");
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; }
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    std::size_t j = 1;
    for (; len && j < len && i + j < s.size(); ++j) {
      if ((b[i + j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (b[i + j] & 0x3F);
    }
    if (len && j == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // One replacement per maximal invalid prefix, as the usual decoders do.
      i += len ? std::max<std::size_t>(1, j) : 1;
    }
  }
  return out;
}

std::string trim(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, e = t.size();
  while (a < e && ws(t[a])) ++a;
  while (e > a && ws(t[e - 1])) --e;
  return std::string(t.substr(a, e - a));
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace dravelle::proc
