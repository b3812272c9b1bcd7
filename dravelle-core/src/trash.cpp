#include "trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <cerrno>
#include <string>
#include <system_error>

#include "process.h"

namespace dravelle {

namespace fs = std::filesystem;

namespace {

// Anything at all at p, a dangling link included: such a name is taken.
bool taken(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The last component, ignoring separators at the end ("a/b/" -> "b").
std::string last_component(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "";
  fs::path p(s);
  return p.filename().native();
}

// Rename that never replaces what already sits at `to`; -1 with errno on failure.
int rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
#endif
  // The file system cannot refuse to replace: test first instead.
  if (taken(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

Result<std::optional<fs::path>> FolderTrash::trash(const fs::path& path) const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return fail(ec.message());

  const std::string name = proc::lossy_utf8(last_component(path));
  unsigned long n = 0;
  auto next = [&] { return folder_ / (name + "." + std::to_string(++n)); };
  fs::path candidate = folder_ / name;
  for (;;) {
    while (taken(candidate)) candidate = next();
    if (rename_noreplace(path, candidate) == 0) return std::optional<fs::path>(candidate);
    // Another thing took the name between the test and the rename: go on counting.
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(proc::os_error(errno));
    candidate = next();
  }
}

}  // namespace dravelle
