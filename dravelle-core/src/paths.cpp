#include "paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "dirents.h"
#include "process.h"

namespace dravelle {
namespace {

// Path components as the engine compares them: the root, then the named parts;
// empty parts (repeated or trailing slashes) and "." parts carry no meaning.
std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  std::string_view s(p);
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

bool permission_refused(int err) { return err == EACCES || err == EPERM; }

}  // namespace

fs::path expand(std::string_view text, const fs::path& home) {
  if (text == "~") return home;
  if (text.starts_with("~/")) {
    std::string_view rest = text.substr(2);
    // "~//etc" names a place under home, never the absolute "/etc".
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return home / fs::path(std::string(rest));
  }
  return fs::path(std::string(text));
}

bool at_or_below(const fs::path& path, const fs::path& base) {
  auto p = components(path.native());
  auto b = components(base.native());
  // An empty base (an unset home folder) contains nothing; treating it as a
  // prefix of every path would let any path pass as "inside home".
  if (b.empty() || b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

bool has_dotdot(const fs::path& path) {
  for (auto c : components(path.native()))
    if (c == "..") return true;
  return false;
}

bool entry_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
#endif
  // The file system cannot refuse to replace: test first instead.
  if (entry_exists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

std::string display(const fs::path& path, const fs::path& home) {
  auto p = components(path.native());
  auto h = components(home.native());
  if (!h.empty() && h.size() <= p.size() && std::equal(h.begin(), h.end(), p.begin())) {
    if (p.size() == h.size()) return "~";
    std::string rest = "~";
    for (std::size_t i = h.size(); i < p.size(); ++i) {
      rest += '/';
      rest += p[i];
    }
    return proc::lossy_utf8(rest);
  }
  return proc::lossy_utf8(path.native());
}

// ---------------------------------------------------------------------------
// Tree size. This is the hot loop of every scan, so the walk works on directory
// descriptors with raw getdents64 batches, asks for a file's status only where
// the entry type does not already settle the answer, and builds no path text
// unless a refused folder has to be named.

namespace {

constexpr std::size_t kDirBuffer = 64 * 1024;
using dirents::kDirFlags;

class SizeWalk {
 public:
  SizeWalk(const fs::path& root, const std::atomic<bool>& cancel) : root_(root), cancel_(cancel) {}

  // Sums the folder open at `fd` (taking ownership of it).
  std::uint64_t folder(int fd) {
    if (buffers_.size() <= depth_) buffers_.emplace_back(new char[kDirBuffer]);
    char* buf = buffers_[depth_].get();
    std::uint64_t sum = 0;
    // Until one entry has been looked up, the folder may allow listing but not
    // searching; then entries whose type alone would settle them must still be
    // looked up so that a refusal is noticed.
    bool searchable = false;
    for (;;) {
      long n = dirents::read_batch(fd, buf, kDirBuffer);
      if (n <= 0) break;  // end, or the rest cannot be read
      for (long off = 0; off < n;) {
        const auto* d = dirents::at(buf, off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (dirents::dot_or_dotdot(name)) continue;
        if (cancel_.load(std::memory_order_relaxed)) {
          ::close(fd);
          return sum;
        }
        sum += entry(fd, name, d->d_type, searchable);
      }
    }
    ::close(fd);
    return sum;
  }

 private:
  std::uint64_t entry(int dirfd, const char* name, unsigned char type, bool& searchable) {
    if (type == DT_DIR) {
      int fd = ::openat(dirfd, name, kDirFlags);
      if (fd >= 0) {
        searchable = true;
        return descend(fd, name);
      }
      if (errno != ENOTDIR && errno != ELOOP) {  // else replaced meanwhile: look again
        if (permission_refused(errno)) note(name);
        return 0;
      }
    } else if (searchable && type != DT_REG && type != DT_UNKNOWN) {
      return 0;  // links and special files hold no blocks of their own here
    }
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (permission_refused(errno)) note(name);
      return 0;
    }
    searchable = true;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) return 0;
    int fd = ::openat(dirfd, name, kDirFlags);
    if (fd < 0) {
      if (permission_refused(errno)) note(name);
      return 0;
    }
    return descend(fd, name);
  }

  std::uint64_t descend(int fd, const char* name) {
    names_.push_back(name);
    ++depth_;
    std::uint64_t sum = folder(fd);
    --depth_;
    names_.pop_back();
    return sum;
  }

  void note(const char* name) {
    fs::path p = root_;
    for (const char* n : names_) p /= n;
    p /= name;
    note_denied(p);
  }

  const fs::path& root_;
  const std::atomic<bool>& cancel_;
  std::size_t depth_ = 0;
  std::vector<std::unique_ptr<char[]>> buffers_;  // one per depth, reused
  std::vector<const char*> names_;                // names from the root to the current folder
};

}  // namespace

std::uint64_t tree_size_c(const fs::path& path, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return 0;
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (permission_refused(errno)) note_denied(path);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return 0;
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) {
    if (permission_refused(errno)) note_denied(path);
    return 0;
  }
  SizeWalk walk(path, cancel);
  return walk.folder(fd);
}

std::uint64_t tree_size(const fs::path& path) {
  static const std::atomic<bool> never{false};
  return tree_size_c(path, never);
}

// ---------------------------------------------------------------------------
// Ages.

namespace {

FileTime mtime_of(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// The newest time below a folder, walked on descriptors: each entry's status
// is read relative to its open folder, so no path text is built.
class AgeWalk {
 public:
  explicit AgeWalk(std::uint32_t& budget) : budget_(budget) {}

  // The folder open at `fd` (taken over), whose own time is `own`.
  FileTime folder(int fd, FileTime own) {
    if (buffers_.size() <= depth_) buffers_.emplace_back(new char[kBuffer]);
    char* buf = buffers_[depth_].get();
    std::optional<FileTime> newest;
    bool out_of_budget = false;
    while (!out_of_budget) {
      long n = dirents::read_batch(fd, buf, kBuffer);
      if (n <= 0) break;  // end, or the rest cannot be read
      for (long off = 0; off < n;) {
        const auto* d = dirents::at(buf, off);
        off += d->d_reclen;
        if (dirents::dot_or_dotdot(d->d_name)) continue;
        if (budget_ == 0) {
          out_of_budget = true;
          break;
        }
        --budget_;
        auto t = entry(fd, d->d_name);
        if (t && (!newest || *t > *newest)) newest = t;
      }
    }
    ::close(fd);
    return newest ? *newest : own;
  }

 private:
  static constexpr std::size_t kBuffer = 32 * 1024;

  std::optional<FileTime> entry(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    FileTime own = mtime_of(st);
    if (!S_ISDIR(st.st_mode) || budget_ == 0) return own;
    int fd = ::openat(dirfd, name, dirents::kDirFlags);
    if (fd < 0) return own;
    ++depth_;
    FileTime t = folder(fd, own);
    --depth_;
    return t;
  }

  std::uint32_t& budget_;
  std::size_t depth_ = 0;
  std::vector<std::unique_ptr<char[]>> buffers_;  // one per depth, reused
};

}  // namespace

std::optional<FileTime> newest_mtime(const fs::path& path, std::uint32_t& budget) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileTime own = mtime_of(st);
  if (!S_ISDIR(st.st_mode) || budget == 0) return own;
  int fd = ::open(path.c_str(), dirents::kDirFlags);
  if (fd < 0) return own;
  AgeWalk walk(budget);
  return walk.folder(fd, own);
}

std::uint64_t age_days(const std::optional<FileTime>& t, std::int64_t now_sec) {
  if (!t) return 0;
  if (*t > FileTime{now_sec, 0}) return 0;
  // Whole seconds elapsed: a time with a fraction past its second is less than
  // a full second further from now.
  std::int64_t secs = now_sec - t->sec - (t->nsec > 0 ? 1 : 0);
  return static_cast<std::uint64_t>(secs) / 86400;
}

std::uint64_t age_days_of(const fs::path& path) {
  std::uint32_t budget = 20000;
  return age_days(newest_mtime(path, budget), static_cast<std::int64_t>(epoch_seconds()));
}

std::uint64_t epoch_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t epoch_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::vector<std::string>> sorted_names(const fs::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (!dirents::dot_or_dotdot(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Refused folders.

namespace {
thread_local std::vector<fs::path> g_denied;
constexpr std::size_t kMaxDenied = 60;
}  // namespace

void note_denied(const fs::path& path) {
  if (g_denied.size() >= kMaxDenied) return;
  for (const auto& p : g_denied)
    if (same_path(p, path)) return;
  g_denied.push_back(path);
}

std::vector<std::string> take_denied(const fs::path& home) {
  std::vector<fs::path> taken;
  taken.swap(g_denied);
  std::vector<std::string> out;
  out.reserve(taken.size());
  for (const auto& p : taken) out.push_back(display(p, home));
  return out;
}

// ---------------------------------------------------------------------------
// Rule roots and Unity projects.

namespace {

std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool component_less(const fs::path& a, const fs::path& b) {
  auto ca = components(a.native());
  auto cb = components(b.native());
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

void walk(const fs::path& folder, unsigned depth, std::uint32_t& budget, std::vector<fs::path>& found) {
  if (budget == 0) return;
  --budget;
  struct stat st;
  if (::stat((folder / "ProjectSettings/ProjectVersion.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    found.push_back(folder);
    return;
  }
  if (depth == 0) return;
  auto names = sorted_names(folder);
  if (!names) return;
  for (const auto& n : *names) {
    if (n.starts_with(".") || n == "Library" || n == "node_modules") continue;
    fs::path child = folder / n;
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(child, depth - 1, budget, found);
  }
}

// True when a step of `sub` below `base` is a symbolic link (or cannot be read).
bool reached_through_link(const fs::path& base, const std::string& sub) {
  fs::path p = base;
  for (const auto& part : fs::path(sub)) {
    if (part.empty() || part == ".") continue;
    p /= part;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> discover_unity_projects(const fs::path& home, const std::vector<std::string>& project_roots) {
  std::uint32_t budget = 20000;
  std::vector<fs::path> found;
  for (const auto& text : project_roots) {
    auto root = try_canonical(expand(text, home));
    if (!root) continue;
    walk(*root, 4, budget, found);
  }
  std::sort(found.begin(), found.end(), component_less);
  found.erase(std::unique(found.begin(), found.end(), same_path), found.end());
  return found;
}

RuleRoots rule_roots(const Rule& rule, const fs::path& home, const std::vector<std::string>& project_roots) {
  RuleRoots out;
  if (rule.match == "project-child") {
    std::string sub = "Library";
    constexpr std::string_view kPrefix = "<project>/";
    if (!rule.paths.empty() && rule.paths[0].size() > kPrefix.size() && rule.paths[0].starts_with(kPrefix))
      sub = rule.paths[0].substr(kPrefix.size());
    for (const auto& project : discover_unity_projects(home, project_roots)) {
      // A sub-folder reached through a link is the link, not a place of the
      // project: resolving it would make its target a root and, through
      // `extra`, exempt that target from the protected places.
      if (reached_through_link(project, sub)) continue;
      if (auto c = try_canonical(project / sub)) out.roots.push_back(*c);
    }
    out.extra = out.roots;
    return out;
  }
  for (const auto& p : rule.paths) {
    fs::path e = expand(p, home);
    auto c = try_canonical(e);
    out.roots.push_back(c ? *c : e);
  }
  return out;
}

std::optional<fs::path> resolve_for_protection(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    fs::path parent = path.parent_path();
    auto c = try_canonical(parent.empty() ? fs::path(".") : parent);
    if (!c) return std::nullopt;
    return *c / name;
  }
  return try_canonical(path);
}

}  // namespace dravelle
