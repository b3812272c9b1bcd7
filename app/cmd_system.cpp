/*
 * Serves the app's system commands: Trash, disk, settings, project roots, links, privacy panes,
 * permissions and the monthly reminder. Most commands first check the home with require_home.
 * Settings changes go through settings_changed, which applies a change to the settings as loaded
 * at save time and answers the saved result. Slow work such as Finder calls and walks of the Trash
 * runs through ctx.runtime.blocking. Emptying the Trash holds the Trash guard for the whole job.
 * The URL and reveal checks and the reminder arithmetic sit in free functions that the commands
 * call.
 */
#include "cmd_system.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "cmd_install.h"
#include "disk.h"
#include "env.h"
#include "llm.h"
#include "mactrash.h"
#include "paths.h"
#include "protection.h"
#include "rules.h"
#include "runtime.h"
#include "system_open.h"
#include "wspace.h"

namespace dravelle::app {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Changes the settings as they stand on disk at the moment of saving, so a
// change made meanwhile by another command or process is kept.
Answer settings_changed(const std::function<Status(store::Settings&)>& change) {
  // When the change answers an error, update_settings fails and that error is returned; on success
  // the saved settings come back.
  auto saved = store::update_settings(data_dir(), change);
  if (!saved) return fail(saved.error());
  return ojson(*saved);
}

// Seconds in one day.
constexpr std::uint64_t kDay = 86'400;

}  // namespace

void to_json(ojson& j, const AppInfo& v) {
  j = ojson::object();
  j["version"] = v.version;
  j["settings"] = v.settings;
  j["data_dir"] = v.data_dir;
  j["rule_count"] = v.rule_count;
  j["site"] = v.site;
  j["platform"] = v.platform;
  ojson problems = ojson::array();
  // Each root problem becomes an object with path and reason.
  for (const auto& p : v.root_problems) problems.push_back(ojson{{"path", p.path}, {"reason", p.reason}});
  j["root_problems"] = std::move(problems);
}

void to_json(ojson& j, const TrashInfo& v) {
  j = ojson::object();
  // Unknown count or size serializes as null.
  j["count"] = jsonr::or_null(v.count);
  j["size_bytes"] = jsonr::or_null(v.size_bytes);
  j["readable"] = v.readable;
}

void to_json(ojson& j, const PermStatus& v) {
  j = ojson::object();
  j["full_disk"] = jsonr::or_null(v.full_disk);
  j["bundle"] = jsonr::or_null(v.bundle);
}

void to_json(ojson& j, const Monthly& v) {
  j = ojson::object();
  j["growth"] = jsonr::or_null(v.growth);
  j["last_scan_at"] = v.last_scan_at;
  j["days_since"] = v.days_since;
  j["reminder_due"] = v.reminder_due;
  j["remind_days"] = v.remind_days;
}

bool allowed_url(std::string_view url) {
  // Whitespace anywhere in the URL refuses it.
  if (has_white_space(url)) return false;
  if (url == kSite) return true;
  // Passes kSite alone, or kSite followed by "/" and more. Text that merely starts with kSite,
  // such as kSite followed by "x", fails because the next character must be '/'.
  return url.size() > kSite.size() && url.starts_with(kSite) && url[kSite.size()] == '/';
}

bool revealable(const fs::path& path, const fs::path& home) {
  // Paths containing ".." are refused outright, whatever they would resolve to.
  if (has_dotdot(path)) return false;
  // An empty or relative home would make every path "below" it.
  const bool under_home = home.is_absolute() && home.has_relative_path() && at_or_below(path, home);
  // Paths under /Applications are allowed whatever the home is.
  return under_home || at_or_below(path, "/Applications");
}

Monthly monthly_figures(std::uint64_t last, std::uint64_t now_sec, std::uint32_t remind_days) {
  Monthly m;
  m.last_scan_at = last;
  m.remind_days = remind_days;
  // Clamped, so a clock behind the last scan gives 0 instead of wrapping around.
  const std::uint64_t elapsed = now_sec > last ? now_sec - last : 0;
  // Whole days rounded down, e.g. 3 days and 5 hours gives 3. No scan yet (last 0) counts as 0
  // days.
  m.days_since = last > 0 ? elapsed / kDay : 0;
  // Due once elapsed reaches remind_days full days, e.g. 7 gives 604800 seconds. A remind_days of
  // 0 turns it off, and last 0 never reminds.
  m.reminder_due = last > 0 && remind_days > 0 && elapsed >= std::uint64_t{remind_days} * kDay;
  return m;
}

Answer disk_cmd(Context&, const Args&) {
  const auto space = disk::disk_space();
  // Null when disk space could not be read.
  return jsonr::or_null(space);
}

Answer history_cmd(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  return ojson(store::load_history(data_dir()));
}

Answer protected_list(Context&, const Args&) { return ojson(protected_info()); }

Answer app_info(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  AppInfo info;
  info.settings = store::load_settings(data_dir());
  auto in_use = rules();
  // If the rules cannot be loaded, the whole answer fails.
  if (!in_use) return fail(in_use.error());
  info.version = std::string(kVersion);
  info.data_dir = data_dir().string();
  info.rule_count = in_use->size();
  info.site = std::string(kSite);
  info.platform = "macos";
  info.root_problems = check_project_roots(home(), info.settings.project_roots).problems;
  return ojson(info);
}

Answer trash_info(Context& ctx, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  // Finder and a walk of a Trash that may hold a copied DerivedData both take
  // their time: off the window's thread.
  auto info = ctx.runtime.blocking([] {
    const fs::path folder = home() / ".Trash";
    TrashInfo out;
    std::error_code ec;
    // This listing probe only decides readability; the size walk runs only when listing works.
    fs::directory_iterator probe(folder, ec);
    out.readable = !ec;
    // Finder may count a Trash the app itself is not allowed to list.
    out.count = mactrash::finder_trash_count();
    if (out.readable) out.size_bytes = tree_size(folder);
    return out;
  });
  if (!info) return fail(info.error());
  return ojson(*info);
}

Answer set_settings(Context&, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::optional<std::string> theme, privacy, ai_model;
  std::optional<bool> welcomed, api_enabled, perms_seen;
  std::optional<std::uint32_t> remind_days;
  // Every argument is read before anything changes.
  if (auto r = args.maybe("theme", theme); !r) return fail(r.error());
  if (auto r = args.maybe("welcomed", welcomed); !r) return fail(r.error());
  if (auto r = args.maybe("privacy", privacy); !r) return fail(r.error());
  if (auto r = args.maybe("aiModel", ai_model); !r) return fail(r.error());
  if (auto r = args.maybe("apiEnabled", api_enabled); !r) return fail(r.error());
  if (auto r = args.maybe("remindDays", remind_days); !r) return fail(r.error());
  if (auto r = args.maybe("permsSeen", perms_seen); !r) return fail(r.error());

  return settings_changed([&](store::Settings& s) -> Status {
    // Unknown theme values are ignored and the current theme is kept; the same holds for privacy
    // below.
    if (theme && (*theme == "dark" || *theme == "light" || *theme == "system")) s.theme = *theme;
    if (welcomed) s.welcomed = *welcomed;
    if (perms_seen) s.perms_seen = *perms_seen;
    if (privacy && (*privacy == "folders" || *privacy == "standard")) s.privacy = *privacy;
    if (ai_model) {
      const std::string trimmed = trim_white_space(*ai_model);
      // A model name that is empty or only whitespace resets to the default model.
      if (trimmed.empty()) {
        s.ai_model = store::d_model();
      } else if (llm::valid_model(trimmed)) {
        s.ai_model = trimmed;
      } else {
        return fail(llm::kBadModelText);  // nothing saved, not even the changes above
      }
    }
    if (api_enabled) {
      // Switching the API on or off asks for the consent again.
      if (*api_enabled != s.api_enabled) s.consent_api = false;
      s.api_enabled = *api_enabled;
    }
    if (remind_days) {
      // Only the listed day counts are taken. Any other value, e.g. 10, leaves remind_days as it
      // was, without an error.
      switch (*remind_days) {
        case 0:
        case 7:
        case 14:
        case 30:
        case 60:
        case 90:
          s.remind_days = *remind_days;
          break;
        default:
          break;
      }
    }
    return {};
  });
}

Answer project_root_add(Context&, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string path;
  if (auto r = args.need("path", path); !r) return fail(r.error());
  // The checked form is what gets compared and stored, so a root that is already present is not
  // added twice.
  auto checked = store::validate_project_root(home(), path);
  if (!checked) return fail(checked.error());
  return settings_changed([&](store::Settings& s) -> Status {
    bool present = false;
    for (const auto& root : s.project_roots) present = present || root == *checked;
    if (!present) s.project_roots.push_back(*checked);
    return {};
  });
}

Answer project_root_remove(Context&, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string path;
  if (auto r = args.need("path", path); !r) return fail(r.error());
  return settings_changed([&](store::Settings& s) -> Status {
    // Removal matches the given text exactly against the stored roots; a path that is not present
    // changes nothing and still answers the settings.
    std::erase(s.project_roots, path);
    return {};
  });
}

Answer reveal(Context&, const Args& args) {
  std::string text;
  if (auto r = args.need("path", text); !r) return fail(r.error());
  const fs::path h = home();
  const fs::path path = expand(text, h);
  if (!revealable(path, h)) return fail("That location cannot be opened from here.");
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return fail("It is not there any more.");
  if (auto opened = system_open({"-R", path.string()}); !opened) return fail(opened.error());
  return ojson(nullptr);
}

Answer open_url(Context&, const Args& args) {
  std::string url;
  if (auto r = args.need("url", url); !r) return fail(r.error());
  if (!allowed_url(url)) return fail("Only " + std::string(kSiteDomain) + " links can be opened.");
  if (auto opened = system_open({url}); !opened) return fail(opened.error());
  return ojson(nullptr);
}

Answer empty_trash(Context& ctx, const Args& args) {
  bool confirm = false;
  if (auto r = args.need("confirm", confirm); !r) return fail(r.error());
  // The flag must be true; false is refused before the guard is taken.
  if (!confirm) return fail("Empty Trash needs your confirmation.");
  // Held until Finder is done: nothing moves into or out of the Trash meanwhile.
  auto guard = TrashGuard::empty(ctx.shared);
  if (!guard) return fail(guard.error());
  auto emptied = ctx.runtime.blocking([] { return mactrash::finder_empty_trash(); });
  // The first check is the blocking job failing; the second is Finder's own answer being an error.
  if (!emptied) return fail(emptied.error());  // the job itself failed
  if (!*emptied) return fail(emptied->error());
  return ojson(nullptr);
}

Answer open_trash(Context&, const Args&) {
  if (auto opened = mactrash::finder_open_trash(); !opened) return fail(opened.error());
  return ojson(nullptr);
}

Answer perm_status(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  PermStatus st;
  std::error_code ec;
  fs::directory_iterator probe(home() / "Library" / "Safari", ec);
  // A readable probe folder means full disk access and a permission error means none. Any other
  // error, such as a missing folder, leaves full_disk null.
  if (!ec) {
    st.full_disk = true;
  } else if (ec.value() == EACCES || ec.value() == EPERM) {
    st.full_disk = false;
  }
  if (const auto b = current_bundle(); b.bundle) st.bundle = b.bundle->string();
  return ojson(st);
}

Answer open_privacy(Context&, const Args& args) {
  std::string pane;
  if (auto r = args.need("pane", pane); !r) return fail(r.error());
  // Each known pane maps to one settings anchor; any other name leaves the anchor null and is
  // refused.
  const char* anchor = nullptr;
  if (pane == "files") anchor = "Privacy_FilesAndFolders";
  if (pane == "automation") anchor = "Privacy_Automation";
  if (pane == "full_disk") anchor = "Privacy_AllFiles";
  if (!anchor) return fail("Unknown settings page.");
  const std::string address = std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
  if (auto opened = system_open({address}); !opened) return fail(opened.error());
  return ojson(nullptr);
}

Answer monthly_info(Context& ctx, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  const store::Settings s = store::load_settings(data_dir());
  const auto snapshot = growth::load_snapshot(data_dir());
  // With no snapshot, last is 0, so days_since is 0 and no reminder is due.
  Monthly m = monthly_figures(snapshot ? snapshot->at : 0, now(), s.remind_days);
  if (auto g = ctx.shared.growth.get(); g) m.growth = *g;  // a poisoned lock reads as no growth
  return ojson(m);
}

}  // namespace dravelle::app
