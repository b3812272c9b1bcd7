// The small commands: disk, history, protected list, app and Trash info, settings, project folders, opening things, permissions and the scan reminder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "growth.h"
#include "project_roots.h"
#include "store.h"

namespace dravelle::app {

// The maker's web site: scheme and host, no trailing slash; the only site open_url opens.
inline constexpr std::string_view kSite = "https://dravelle.app";
inline constexpr std::string_view kSiteDomain = "dravelle.app";
inline constexpr std::string_view kVersion = "0.5.0";

struct AppInfo {
  std::string version;
  store::Settings settings;
  std::string data_dir;
  std::uint64_t rule_count = 0;
  std::string site;
  std::string platform;
  std::vector<RootProblem> root_problems;  // stored project folders left out, and why
};

struct TrashInfo {
  std::optional<std::uint64_t> count;       // Finder's count; none when Finder gave no number
  std::optional<std::uint64_t> size_bytes;  // none when the Trash folder cannot be listed
  bool readable = false;
};

struct PermStatus {
  std::optional<bool> full_disk;      // none when the probe folder is missing or fails otherwise
  std::optional<std::string> bundle;  // none when not running from a bundle
};

struct Monthly {
  std::optional<growth::Growth> growth;
  std::uint64_t last_scan_at = 0;
  std::uint64_t days_since = 0;
  bool reminder_due = false;
  std::uint32_t remind_days = 0;
};

void to_json(nlohmann::ordered_json& j, const AppInfo& v);
void to_json(nlohmann::ordered_json& j, const TrashInfo& v);
void to_json(nlohmann::ordered_json& j, const PermStatus& v);
void to_json(nlohmann::ordered_json& j, const Monthly& v);

// Whether open_url may open `url`: the site itself or a path below it, and no
// Unicode white space anywhere.
bool allowed_url(std::string_view url);

// Whether reveal may show `path` (already expanded): at or below `home` or
// "/Applications", whole components, and no ".." component.
bool revealable(const std::filesystem::path& path, const std::filesystem::path& home);

// The reminder figures for a snapshot taken at `last` (0: none), seen at `now`.
Monthly monthly_figures(std::uint64_t last, std::uint64_t now, std::uint32_t remind_days);

// Commands (none takes the busy guard). All run on the main thread but
// trash_info and empty_trash, which wait for Finder and walk the Trash on the
// pool for blocking jobs; empty_trash holds the Trash (TrashGuard) meanwhile.
Answer disk_cmd(Context& ctx, const Args& args);         // disk::DiskSpace or null
Answer history_cmd(Context& ctx, const Args& args);      // list of store::Cleanup
Answer protected_list(Context& ctx, const Args& args);   // list of ProtectedEntry
Answer app_info(Context& ctx, const Args& args);         // AppInfo
Answer trash_info(Context& ctx, const Args& args);       // TrashInfo
Answer set_settings(Context& ctx, const Args& args);     // store::Settings as saved
Answer project_root_add(Context& ctx, const Args& args);     // store::Settings
Answer project_root_remove(Context& ctx, const Args& args);  // store::Settings
Answer reveal(Context& ctx, const Args& args);           // null
Answer open_url(Context& ctx, const Args& args);         // null
Answer empty_trash(Context& ctx, const Args& args);      // null
Answer open_trash(Context& ctx, const Args& args);       // null
Answer perm_status(Context& ctx, const Args& args);      // PermStatus
Answer open_privacy(Context& ctx, const Args& args);     // null
Answer monthly_info(Context& ctx, const Args& args);     // Monthly

}  // namespace dravelle::app
