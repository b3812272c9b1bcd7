// Stand-in for the system's ditto: `ditto <source> <destination>` copies a
// file or a whole folder tree to a new place, keeping symbolic links as links
// and every entry's mode. Missing parent folders of the destination are
// created; an existing destination folder receives the source's contents. Any
// failure is told on standard error and ends with exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const fs::path& p, const std::string& why) {
  std::cerr << "ditto: " << p.string() << ": " << why << "\n";
  std::exit(1);
}

std::string err_text(int e) { return std::strerror(e); }

void copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die(from, err_text(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) die(to, err_text(errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) die(from, err_text(errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) die(to, err_text(errno));
      off += w;
    }
  }
  if (::fchmod(out, mode & 07777) != 0) die(to, err_text(errno));
  ::close(in);
  if (::close(out) != 0) die(to, err_text(errno));
}

void copy_tree(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) die(from, err_text(errno));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) die(from, ec.message());
    fs::remove(to, ec);
    fs::create_symlink(target, to, ec);
    if (ec) die(to, ec.message());
  } else if (S_ISDIR(st.st_mode)) {
    struct stat dst{};
    if (::lstat(to.c_str(), &dst) != 0) {
      if (::mkdir(to.c_str(), 0700) != 0) die(to, err_text(errno));
    } else if (!S_ISDIR(dst.st_mode)) {
      die(to, "Not a directory");
    }
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) die(from, ec.message());
    for (const auto& entry : it) copy_tree(entry.path(), to / entry.path().filename());
    // The mode last, so a read-only folder can still be filled.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) die(to, err_text(errno));
  } else if (S_ISREG(st.st_mode)) {
    copy_file(from, to, st.st_mode);
  } else {
    die(from, "unsupported file type");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ditto <source> <destination>\n";
    return 1;
  }
  const fs::path from = argv[1];
  const fs::path to = argv[2];
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) die(from, err_text(errno));
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) die(to.parent_path(), ec.message());
  }
  copy_tree(from, to);
  return 0;
}
