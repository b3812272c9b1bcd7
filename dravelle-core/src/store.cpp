/*
 * Keeps the settings record and the cleanup history as JSON files in a data folder. Reads go
 * through load_file, which gives no value for a missing file and sets a broken flag for a file
 * that is there but does not read. Writes go through save_file, which first keeps a broken file
 * aside under another name and then replaces the target atomically. Each save and each
 * read-change-write first takes lock_file on the target, so changes run one after another;
 * update_settings and change_history read, change and write inside that single lock.
 * validate_project_root checks a chosen folder against the home folder.
 */
#include "store.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "atomic_file.h"
#include "paths.h"
#include "process.h"

namespace dravelle::store {
namespace {

// Largest history kept. put_first trims the oldest records beyond this count, so a 201st add
// leaves 200.
constexpr std::size_t kMaxHistory = 200;

// Fixed names inside the data folder; kept-aside copies are named from these, such as
// history.broken-<seconds>.json in the tests.
fs::path settings_path(const fs::path& data_dir) { return data_dir / "settings.json"; }
fs::path history_path(const fs::path& data_dir) { return data_dir / "history.json"; }

// A stored file as read: absent (missing or unreadable for any reason) or its value.
// `broken` tells a file that is there but does not read apart from no file at all.
template <class T>
struct Loaded {
  // Set only when reading, parsing and fitting the JSON to T all succeed.
  std::optional<T> value;
  bool broken = false;
};

template <class T>
Loaded<T> load_file(const fs::path& path) {
  Loaded<T> out;
  // With nothing at the name, the result is absent but not broken, so a later save keeps no copy
  // aside.
  if (!entry_exists(path)) return out;
  auto text = read_text_file(path);
  // Any failing step falls through to broken: the read itself, the parse, or read_json rejecting a
  // missing required key or a wrong type. One bad record therefore makes a whole history broken,
  // not just that record.
  if (text) {
    if (auto v = jsonr::parse(*text)) {
      T value{};
      if (jsonr::read(*v, value)) {
        out.value = std::move(value);
        return out;
      }
    }
  }
  out.broken = true;
  return out;
}

// Writes the new text; a file that was there but did not read keeps a second
// name first, since replacing it would lose what the user had in it.
template <class T>
Status save_file(const fs::path& path, const T& value, bool existing_broken) {
  std::string bytes;
  // Serialisation runs before anything touches the disk, so a value that cannot become JSON fails
  // without keeping a copy aside. An indent of 2 gives the exact layout the tests compare against.
  try {
    nlohmann::ordered_json j = value;
    bytes = jsonr::dump(j, 2);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  // Keeping aside comes before the write. If it fails, the save stops, and the unread file stays
  // as it was with no copy; the test with another user's file expects "Permission denied" in that
  // case.
  if (existing_broken) {
    if (auto r = keep_aside(path, epoch_seconds()); !r) return r;
  }
  return write_atomic_file(path, bytes);
}

}  // namespace

// Field defaults used by Settings{}. Because read_json starts from Settings{}, an empty object
// reads back to these values.
std::string d_theme() { return "system"; }
std::string d_privacy() { return "standard"; }
std::string d_model() { return "claude-sonnet-4-5"; }

// ordered_json writes the keys in this order, which is the layout the exact-form test checks.
// Every key written here is one that read_json accepts.
void to_json(nlohmann::ordered_json& j, const Settings& v) {
  j = nlohmann::ordered_json::object();
  j["theme"] = v.theme;
  j["project_roots"] = v.project_roots;
  j["welcomed"] = v.welcomed;
  j["privacy"] = v.privacy;
  j["ai_model"] = v.ai_model;
  j["consent_cli"] = v.consent_cli;
  j["consent_api"] = v.consent_api;
  j["consent_vantrel"] = v.consent_vantrel;
  j["api_enabled"] = v.api_enabled;
  j["remind_days"] = v.remind_days;
  j["apps_prompt"] = v.apps_prompt;
  j["perms_seen"] = v.perms_seen;
}

// entries and outcomes are written as arrays even when empty, because read_json for Cleanup
// requires both keys.
void to_json(nlohmann::ordered_json& j, const Cleanup& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["at"] = v.at;
  j["bytes_moved"] = v.bytes_moved;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : v.entries) j["entries"].push_back(e);
  j["outcomes"] = nlohmann::ordered_json::array();
  for (const auto& o : v.outcomes) j["outcomes"].push_back(o);
  j["undone"] = v.undone;
}

// Resetting out first means a missing key takes its Settings{} default rather than anything left
// over in out. A present key with the wrong type or out of range, such as -1 or 4294967296 for
// remind_days, fails the whole read.
Status read_json(const jsonr::json& v, Settings& out) {
  out = Settings{};
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::optional(v, "theme", out.theme); !r) return r;
  if (auto r = jsonr::optional(v, "project_roots", out.project_roots); !r) return r;
  if (auto r = jsonr::optional(v, "welcomed", out.welcomed); !r) return r;
  if (auto r = jsonr::optional(v, "privacy", out.privacy); !r) return r;
  if (auto r = jsonr::optional(v, "ai_model", out.ai_model); !r) return r;
  if (auto r = jsonr::optional(v, "consent_cli", out.consent_cli); !r) return r;
  if (auto r = jsonr::optional(v, "consent_api", out.consent_api); !r) return r;
  if (auto r = jsonr::optional(v, "consent_vantrel", out.consent_vantrel); !r) return r;
  if (auto r = jsonr::optional(v, "api_enabled", out.api_enabled); !r) return r;
  if (auto r = jsonr::optional(v, "remind_days", out.remind_days); !r) return r;
  if (auto r = jsonr::optional(v, "apps_prompt", out.apps_prompt); !r) return r;
  return jsonr::optional(v, "perms_seen", out.perms_seen);
}

// id, at, bytes_moved, entries and outcomes must be present. Only undone may be left out, in which
// case it stays empty.
Status read_json(const jsonr::json& v, Cleanup& out) {
  out = Cleanup{};
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "id", out.id); !r) return r;
  if (auto r = jsonr::required(v, "at", out.at); !r) return r;
  if (auto r = jsonr::required(v, "bytes_moved", out.bytes_moved); !r) return r;
  if (auto r = jsonr::required(v, "entries", out.entries); !r) return r;
  if (auto r = jsonr::required(v, "outcomes", out.outcomes); !r) return r;
  return jsonr::optional(v, "undone", out.undone);
}

// A plain join, so an empty home gives a relative folder.
fs::path data_dir_for(const fs::path& home) { return home / "Library/Application Support/Dravelle"; }

// The broken flag is dropped here, so a broken file and no file both read as the defaults; only
// the saves look at broken.
Settings load_settings(const fs::path& data_dir) {
  return load_file<Settings>(settings_path(data_dir)).value.value_or(Settings{});
}

std::vector<Cleanup> load_history(const fs::path& data_dir) {
  return load_file<std::vector<Cleanup>>(history_path(data_dir)).value.value_or(std::vector<Cleanup>{});
}

// The lock is held across the re-read and the write, so the broken check sees the very file this
// save replaces. The re-read serves only that check; its value is discarded.
Status save_settings(const fs::path& data_dir, const Settings& settings) {
  const fs::path path = settings_path(data_dir);
  auto lock = lock_file(path, data_dir);
  return save_file(path, settings, load_file<Settings>(path).broken);
}

// change edits the record as stored now, while the lock is held. If it fails, the function returns
// before save_file, so nothing is written and no copy is kept aside.
Result<Settings> update_settings(const fs::path& data_dir, const std::function<Status(Settings&)>& change) {
  const fs::path path = settings_path(data_dir);
  auto lock = lock_file(path, data_dir);
  auto loaded = load_file<Settings>(path);
  // A missing or broken file starts from defaults, while loaded.broken still makes the save keep
  // the old file aside.
  Settings settings = std::move(loaded.value).value_or(Settings{});
  if (auto r = change(settings); !r) return fail(r.error());
  if (auto r = save_file(path, settings, loaded.broken); !r) return fail(r.error());
  return settings;
}

// Same pattern as save_settings: lock, re-read only for the broken flag, then write the whole
// list.
Status save_history(const fs::path& data_dir, const std::vector<Cleanup>& history) {
  const fs::path path = history_path(data_dir);
  auto lock = lock_file(path, data_dir);
  return save_file(path, history, load_file<std::vector<Cleanup>>(path).broken);
}

namespace {

// Reads the history, lets `change` edit it and writes it back, all under the
// history's lock. A history that did not read counts as empty (and is kept aside).
template <class F>
Status change_history(const fs::path& data_dir, F&& change) {
  const fs::path path = history_path(data_dir);
  auto lock = lock_file(path, data_dir);
  auto loaded = load_file<std::vector<Cleanup>>(path);
  std::vector<Cleanup> history = std::move(loaded.value).value_or(std::vector<Cleanup>{});
  // change returns nothing, so the history is always written back, even unchanged. mark_undone
  // with an unknown id rewrites the same text, and with no file at all it writes "[]".
  change(history);
  return save_file(path, history, loaded.broken);
}

// Newest first: the record goes in at the front, and the trim cuts from the back, which drops the
// oldest.
void put_first(std::vector<Cleanup>& history, const Cleanup& cleanup) {
  history.insert(history.begin(), cleanup);
  if (history.size() > kMaxHistory) history.resize(kMaxHistory);
}

}  // namespace

// No id check, so one id can be stored twice; record_cleanup is the call that avoids this.
Status add_cleanup(const fs::path& data_dir, const Cleanup& cleanup) {
  return change_history(data_dir, [&](std::vector<Cleanup>& history) { put_first(history, cleanup); });
}

// cleanup is taken by value so its id can be set under the lock and returned afterwards.
Result<std::string> record_cleanup(const fs::path& data_dir, Cleanup cleanup) {
  auto saved = change_history(data_dir, [&](std::vector<Cleanup>& history) {
    // Undo finds a cleanup by its id: a second record under one id would be
    // undone in the first one's place.
    std::set<std::string> taken;
    for (const auto& c : history) taken.insert(c.id);
    // Starts at the record's own second. Example: with c100, c101 and c103 taken and at = 100, the
    // loop tries c100 and c101, then stops at c102. at itself is not changed.
    std::uint64_t second = cleanup.at;
    while (taken.count("c" + std::to_string(second))) ++second;
    cleanup.id = "c" + std::to_string(second);
    put_first(history, cleanup);
  });
  if (!saved) return fail(saved.error());
  // The id was set inside the lambda, which ran before change_history returned.
  return cleanup.id;
}

// Only the first record with this id gets the paths, and put_first makes that the newest. Each
// path is appended once, in the order given, and paths already listed are skipped. An unknown id
// changes nothing, but the file is still rewritten.
Status mark_undone(const fs::path& data_dir, const std::string& cleanup_id, const std::vector<std::string>& originals) {
  return change_history(data_dir, [&](std::vector<Cleanup>& history) {
    for (auto& c : history) {
      if (c.id != cleanup_id) continue;
      for (const auto& o : originals)
        if (std::find(c.undone.begin(), c.undone.end(), o) == c.undone.end()) c.undone.push_back(o);
      break;
    }
  });
}

Status write_atomic(const fs::path& target, std::string_view bytes) { return write_atomic_file(target, bytes); }

// The choice is trimmed and expanded against home, then canonical resolves links and dot-dot, so a
// link inside home that leads outside is refused. The checks run in order: missing or empty, not a
// folder, home itself, inside home. An accepted folder comes back in display's form relative to
// home.
Result<std::string> validate_project_root(const fs::path& home, std::string_view chosen) {
  const fs::path wanted = expand(proc::trim(chosen), home);
  std::error_code ec;
  fs::path folder = fs::canonical(wanted, ec);
  // canonical fails for a path that does not exist, so a missing folder gets this text. An
  // all-blank choice also lands here.
  if (ec || wanted.empty()) return fail("That folder does not exist.");
  fs::path home_c = fs::canonical(home, ec);
  // If home cannot be resolved, it is compared as given.
  if (ec) home_c = home;
  if (!fs::is_directory(folder, ec)) return fail("That is not a folder.");
  // Both sides are resolved, so "~/code/.." and home with a trailing slash both count as home
  // itself.
  if (folder == home_c) return fail("Pick a folder inside your home folder, not the home folder itself.");
  if (at_or_below(folder, home_c)) return display(folder, home_c);
  return fail("Project folders must be inside your home folder.");
}

}  // namespace dravelle::store
