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
#include "tree_walk.h"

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
// Tree size and ages: one walker (tree_walk.h) serves both, and the scan asks
// it for everything at once.

std::uint64_t tree_size_c(const fs::path& path, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return 0;
  WalkWants w;
  w.size = true;
  w.cancel = &cancel;
  return walk_tree(path, w).bytes;
}

std::uint64_t tree_size(const fs::path& path) {
  static const std::atomic<bool> never{false};
  return tree_size_c(path, never);
}

std::optional<FileTime> newest_mtime(const fs::path& path, std::uint32_t& budget) {
  WalkWants w;
  w.budget = &budget;
  return walk_tree(path, w).newest;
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
