// Small file-system helpers: "~/" forms, tree sizes, ages, refused folders, rule roots and Unity projects.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

namespace dravelle {

namespace fs = std::filesystem;

// "~" -> home; "~/rest" -> home/rest; anything else unchanged.
fs::path expand(std::string_view text, const fs::path& home);

// "~" for home, "~/rest" below home (whole components), else the whole path;
// invalid UTF-8 shown as U+FFFD.
std::string display(const fs::path& path, const fs::path& home);

// True when `path` equals `base` or lies below it, comparing whole components.
bool at_or_below(const fs::path& path, const fs::path& base);

// True when any component of the path is "..".
bool has_dotdot(const fs::path& path);

// True when anything at all stands at `path`, a dangling link included (links not followed).
bool entry_exists(const fs::path& path);

// Renames `from` to `to` but never replaces what already stands at `to`:
// 0, or -1 with errno set (EEXIST when `to` is taken).
int rename_noreplace(const fs::path& from, const fs::path& to);

// Allocated bytes (512-byte blocks) of regular files in the tree, links not
// followed, folders' own blocks not counted; refused folders are noted in
// DENIED. Returns early (partial) when `cancel` is set.
std::uint64_t tree_size_c(const fs::path& path, const std::atomic<bool>& cancel);
std::uint64_t tree_size(const fs::path& path);

// Modification time as seconds and nanoseconds since the epoch.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

// Newest modification time in the tree, looking at no more than `budget`
// entries (the caller's counter is counted down). None when unreadable.
std::optional<FileTime> newest_mtime(const fs::path& path, std::uint32_t& budget);

// Whole days from `t` to `now_sec`; 0 when there is no time or it lies ahead.
std::uint64_t age_days(const std::optional<FileTime>& t, std::int64_t now_sec);

// Age of the tree at `path` with a fresh budget of 20,000, at the current time.
std::uint64_t age_days_of(const fs::path& path);

// The names directly inside a folder (not "." or ".."), sorted bytewise;
// none when it cannot be listed.
std::optional<std::vector<std::string>> sorted_names(const fs::path& path);

// The per-thread list of refused folders (at most 60, no duplicates).
void note_denied(const fs::path& path);
// Empties this thread's list and returns it in noting order, each through display().
std::vector<std::string> take_denied(const fs::path& home);

struct RuleRoots {
  std::vector<fs::path> roots;  // folders inside which the rule's items lie
  std::vector<fs::path> extra;  // folders at or below which the protected table is not applied
};

// The places of a rule, given the home folder and the user's project folders ("~/" form).
RuleRoots rule_roots(const Rule& rule, const fs::path& home, const std::vector<std::string>& project_roots);

// Unity project folders under the project folders: sorted, without duplicates.
std::vector<fs::path> discover_unity_projects(const fs::path& home, const std::vector<std::string>& project_roots);

// Resolves a path as the engine judges it: a symbolic link as its canonical
// parent joined with its own name, anything else as its canonical path.
// None when it cannot be resolved.
std::optional<fs::path> resolve_for_protection(const fs::path& path);

// Current time in whole seconds since the epoch (0 before the epoch).
std::uint64_t epoch_seconds();
// The same in whole milliseconds.
std::uint64_t epoch_millis();

}  // namespace dravelle
