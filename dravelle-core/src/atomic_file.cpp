#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include "process.h"

namespace dravelle {
namespace {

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

fs::path lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) abs = target;
  abs = abs.lexically_normal();
  // Resolve the folder, not the file: a link in the file's place is its own file here.
  fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) return abs;
  return dir / abs.filename();
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_atomic_file(const fs::path& target, std::string_view bytes) {
  auto lock = lock_file(target);
  std::error_code ec;
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  const fs::path tmp = temp_path_for(target);
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_fail(errno);
  Status wrote = write_all(fd, bytes);
  // The rename must not publish a file whose bytes are still only in memory.
  if (wrote && ::fsync(fd) != 0) wrote = os_fail(errno);
  if (::close(fd) != 0 && wrote) wrote = os_fail(errno);
  if (!wrote) return wrote;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return os_fail(errno);
  return {};
}

std::optional<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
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
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::unique_lock<std::recursive_mutex> lock_file(const fs::path& target) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<std::recursive_mutex>> registry;
  std::recursive_mutex* m;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[lock_key(target)];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

Status keep_aside(const fs::path& target, std::uint64_t at) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return {};
  fs::path aside = target;
  aside.replace_filename(target.stem().string() + ".broken-" + std::to_string(at) + target.extension().string());
  // A second name for the same file: the target stays whole until the rename
  // that replaces it, and it works even when the file cannot be read.
  if (::link(target.c_str(), aside.c_str()) == 0 || errno == EEXIST) return {};
  // Volumes without hard links get a copy instead.
  fs::copy_file(target, aside, fs::copy_options::skip_existing, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace dravelle
