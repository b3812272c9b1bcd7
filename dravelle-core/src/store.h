// Stored records in the data folder: settings, the cleanup history, and the atomic file write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clean.h"
#include "json_read.h"
#include "result.h"

namespace dravelle::store {

namespace fs = std::filesystem;

std::string d_theme();    // "system"
std::string d_privacy();  // "standard"
std::string d_model();    // "claude-sonnet-4-5"

struct Settings {
  std::string theme = d_theme();
  std::vector<std::string> project_roots;
  bool welcomed = false;
  std::string privacy = d_privacy();
  std::string ai_model = d_model();
  bool consent_cli = false;
  bool consent_api = false;
  bool consent_vantrel = false;
  bool api_enabled = false;
  std::uint32_t remind_days = 0;
  std::string apps_prompt;
  bool perms_seen = false;
};

struct Cleanup {
  std::string id;
  std::uint64_t at = 0;
  std::uint64_t bytes_moved = 0;
  std::vector<JournalEntry> entries;
  std::vector<Outcome> outcomes;
  std::vector<std::string> undone;
};

void to_json(nlohmann::ordered_json& j, const Settings& v);
void to_json(nlohmann::ordered_json& j, const Cleanup& v);
Status read_json(const jsonr::json& v, Settings& out);
Status read_json(const jsonr::json& v, Cleanup& out);

// home/"Library/Application Support/Dravelle".
fs::path data_dir_for(const fs::path& home);

// Never fail: a missing or broken file reads as the defaults / an empty history.
Settings load_settings(const fs::path& data_dir);
std::vector<Cleanup> load_history(const fs::path& data_dir);

// Error: the operating system's text of the failed step.
// A save replaces the whole file; for a change of some fields use update_settings.
Status save_settings(const fs::path& data_dir, const Settings& settings);
Status save_history(const fs::path& data_dir, const std::vector<Cleanup>& history);

// Read-change-write of the settings, one after the other within the process
// and across processes: `change` edits the record as it is now; when it fails,
// nothing is saved and its error comes back. Returns the record as saved.
Result<Settings> update_settings(const fs::path& data_dir, const std::function<Status(Settings&)>& change);

// Read-change-write of the history, one after the other within the process
// and across processes (a lock file in the data folder).
Status add_cleanup(const fs::path& data_dir, const Cleanup& cleanup);
// Adds a new cleanup under an id that the history does not hold yet: "c" and the
// first second from its `at` on whose id is free (its `at` stays). Returns that id.
// For every new cleanup that undo may later be asked for.
Result<std::string> record_cleanup(const fs::path& data_dir, Cleanup cleanup);
Status mark_undone(const fs::path& data_dir, const std::string& cleanup_id, const std::vector<std::string>& originals);

// Writes a fresh temporary file beside the target, then renames it onto the
// target; parent folders are created. The target is always the old or the whole new file.
Status write_atomic(const fs::path& target, std::string_view bytes);

// The chosen folder in "~/" form, or one of the four refusal texts.
Result<std::string> validate_project_root(const fs::path& home, std::string_view chosen);

}  // namespace dravelle::store
