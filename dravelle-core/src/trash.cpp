#include "trash.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "paths.h"
#include "process.h"

namespace dravelle {

namespace fs = std::filesystem;

namespace {

// The last component, ignoring separators at the end ("a/b/" -> "b").
std::string last_component(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "";
  fs::path p(s);
  return p.filename().native();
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
    while (entry_exists(candidate)) candidate = next();
    if (rename_noreplace(path, candidate) == 0) return std::optional<fs::path>(candidate);
    // Another thing took the name between the test and the rename: go on counting.
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(proc::os_error(errno));
    candidate = next();
  }
}

}  // namespace dravelle
