#include "atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "process.h"

namespace dravelle {

struct FileLock::Slot {
  fs::path dir;
  fs::path file;
  std::recursive_mutex mutex;
  int depth = 0;  // how often the owning thread holds it
  int fd = -1;    // the flock'ed lock file while depth > 0, or -1
};

namespace {

constexpr std::size_t kMaxStoredBytes = std::size_t{512} << 20;
constexpr int kTempAttempts = 16;
constexpr int kAsideNames = 1000;

Error os_fail(int errnum) { return fail(proc::os_error(errnum)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The same absolute, normalised path for every spelling of one file, with its
// folder resolved when it exists (the file itself is not: a link in its place
// is a file of its own here).
fs::path lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) abs = target;
  abs = abs.lexically_normal();
  fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) return abs;
  return dir / abs.filename();
}

// A name no other writer picks: this process's id, a random part drawn once
// per process and a count of its own, so that neither another thread nor
// another process (nor one that ran before with the same id) shares it.
std::string unique_part() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint32_t random_part = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%08x-%llu", static_cast<int>(::getpid()), static_cast<unsigned>(random_part),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

// Opens a new file at `path` for writing, created exclusively: nothing that
// already stands at the name (a file, a link, a hard link to a file elsewhere,
// a named pipe) is ever opened. -1 with errno set when that fails.
int open_new(const fs::path& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

// Writes `bytes` into the file open_new opened at `path` and closes it; the
// file is removed again when that fails.
Status fill_new(int fd, const fs::path& path, std::string_view bytes) {
  Status wrote = write_all(fd, bytes);
  if (::close(fd) != 0 && wrote) wrote = os_fail(errno);
  if (!wrote) ::unlink(path.c_str());
  return wrote;
}

// Creates a new regular file at a fresh temporary name beside `target` and
// returns it open for writing. Never opens what already stands at a name,
// follows a link or waits on a named pipe.
Result<int> create_temp(const fs::path& target, fs::path& tmp) {
  const fs::path stem = target.stem();
  for (int attempt = 0;; ++attempt) {
    tmp = target;
    tmp.replace_filename(stem.string() + "." + unique_part() + ".tmp");
    int fd = open_new(tmp, 0666);
    if (fd >= 0) {
      struct stat st{};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
      ::close(fd);
      ::unlink(tmp.c_str());
      return os_fail(EINVAL);
    }
    if (errno != EEXIST || attempt + 1 >= kTempAttempts) return os_fail(errno);
  }
}

fs::path aside_name(const fs::path& target, std::uint64_t at, int n) {
  std::string name = target.stem().string() + ".broken-" + std::to_string(at);
  if (n > 1) name += "-" + std::to_string(n);
  fs::path aside = target;
  aside.replace_filename(name + target.extension().string());
  return aside;
}

// Copies the open source into a new file at `to`; EEXIST when the name is taken.
Status copy_to_new(int src, const fs::path& to) {
  int dst = open_new(to, 0600);
  if (dst < 0) return os_fail(errno);
  Status wrote;
  if (::lseek(src, 0, SEEK_SET) != 0) wrote = os_fail(errno);
  char buf[65536];
  while (wrote) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) wrote = os_fail(errno);
    if (n <= 0) break;
    wrote = write_all(dst, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (wrote && ::fsync(dst) != 0) wrote = os_fail(errno);
  if (::close(dst) != 0 && wrote) wrote = os_fail(errno);
  if (!wrote) ::unlink(to.c_str());
  return wrote;
}

}  // namespace

Status write_atomic_file(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  fs::path tmp;
  auto fd = create_temp(target, tmp);
  if (!fd) return fail(fd.error());
  Status wrote = write_all(*fd, bytes);
  // The rename must not publish a file whose bytes are still only in memory.
  if (wrote && ::fsync(*fd) != 0) wrote = os_fail(errno);
  if (::close(*fd) != 0 && wrote) wrote = os_fail(errno);
  if (wrote && ::rename(tmp.c_str(), target.c_str()) != 0) wrote = os_fail(errno);
  if (!wrote) ::unlink(tmp.c_str());
  return wrote;
}

Status write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  const int fd = open_new(path, mode);
  if (fd < 0) return os_fail(errno);
  return fill_new(fd, path, bytes);
}

Result<fs::path> write_fresh_file(const fs::path& wanted, std::string_view bytes, unsigned mode) {
  fs::path path = wanted;
  for (int attempt = 0;; ++attempt) {
    if (const int fd = open_new(path, mode); fd >= 0) {
      if (auto wrote = fill_new(fd, path, bytes); !wrote) return fail(wrote.error());
      return path;
    }
    if (errno != EEXIST || attempt + 1 >= kTempAttempts) return os_fail(errno);
    path.replace_filename(wanted.stem().string() + "-" + unique_part() + wanted.extension().string());
  }
}

std::optional<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxStoredBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxStoredBytes) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

FileLock::FileLock(Slot& slot) : slot_(&slot) {
  slot.mutex.lock();
  if (slot.depth++ > 0 || slot.dir.empty()) return;
  // Taken by the outermost holder only: a second flock on a new descriptor of
  // the same file would wait for this thread's own.
  std::error_code ec;
  fs::create_directories(slot.dir, ec);
  int fd = ::open(slot.file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  slot.fd = fd;
}

FileLock::FileLock(FileLock&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }

FileLock::~FileLock() {
  if (!slot_) return;
  if (--slot_->depth == 0 && slot_->fd >= 0) {
    ::close(slot_->fd);  // releases the flock
    slot_->fd = -1;
  }
  slot_->mutex.unlock();
}

namespace {

// One slot per key for the life of the process; `dir` empty: no lock file.
FileLock::Slot& slot_for(const fs::path& key, const fs::path& dir) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<FileLock::Slot>> registry;
  std::lock_guard guard(registry_mutex);
  auto& s = registry[key];
  if (!s) {
    s = std::make_unique<FileLock::Slot>();
    s->dir = dir;
    s->file = key;
  }
  return *s;
}

}  // namespace

FileLock lock_file(const fs::path& target, const fs::path& lock_dir) {
  return FileLock(slot_for(lock_key(lock_dir / (target.filename().string() + ".lock")), lock_dir));
}

FileLock lock_file(const fs::path& target) { return FileLock(slot_for(lock_key(target), {})); }

Status keep_aside(const fs::path& target, std::uint64_t at) {
  int src = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_err = errno;
  struct stat st{};
  if (src < 0) {
    // A file that cannot be opened can still get a second name.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  } else if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return {};
  }
  Status result = fail("Every name for keeping the unreadable file aside is taken.");
  for (int n = 1; n <= kAsideNames; ++n) {
    const fs::path aside = aside_name(target, at, n);
    // A second name for the same file: the target stays whole until the rename
    // that replaces it, and it works even when the file cannot be read.
    if (::link(target.c_str(), aside.c_str()) == 0) {
      result = {};
      break;
    }
    if (errno == EEXIST) continue;
    // Volumes without hard links (or a file this user may not link) get a copy instead.
    if (src < 0) {
      result = os_fail(open_err);
      break;
    }
    result = copy_to_new(src, aside);
    if (result || result.error() != proc::os_error(EEXIST)) break;
  }
  if (src >= 0) ::close(src);
  return result;
}

}  // namespace dravelle
