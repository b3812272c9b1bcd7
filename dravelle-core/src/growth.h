// Last-scan snapshot, what grew since the scan before, and the status file for the hand-off folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "result.h"
#include "scan.h"

namespace dravelle::growth {

namespace fs = std::filesystem;

struct SnapItem {
  std::string id;
  std::string name;
  std::uint64_t size_bytes = 0;
};

struct Snapshot {
  std::uint64_t at = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> disk_free;
  std::vector<SnapItem> items;
  std::uint64_t plan_at = 0;
  std::uint64_t plan_count = 0;
  std::uint64_t plan_bytes = 0;
};

struct GrowthItem {
  std::string name;
  std::uint64_t before = 0;
  std::uint64_t now = 0;
  std::uint64_t delta = 0;
  bool is_new = false;
};

struct Growth {
  std::uint64_t days = 0;
  std::uint64_t before_total = 0;
  std::uint64_t now_total = 0;
  std::vector<GrowthItem> grew;
};

struct Status {
  std::string schema = "dravelle-status/1";
  std::string app_version = "0.5.0";
  std::uint64_t updated_at = 0;
  std::uint64_t last_scan_at = 0;
  std::uint64_t item_count = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::optional<std::uint64_t> disk_free_bytes;
  std::uint64_t last_plan_at = 0;
  std::uint64_t plan_item_count = 0;
  std::uint64_t plan_bytes = 0;
  std::uint64_t last_clean_at = 0;
  std::uint64_t last_clean_bytes = 0;
  std::int64_t growth_since_last_bytes = 0;
};

void to_json(nlohmann::ordered_json& j, const SnapItem& v);
void to_json(nlohmann::ordered_json& j, const Snapshot& v);
void to_json(nlohmann::ordered_json& j, const GrowthItem& v);
void to_json(nlohmann::ordered_json& j, const Growth& v);
void to_json(nlohmann::ordered_json& j, const Status& v);
dravelle::Status read_json(const jsonr::json& v, SnapItem& out);
dravelle::Status read_json(const jsonr::json& v, Snapshot& out);

Snapshot snapshot_of(const Report& report, std::uint64_t at, std::optional<std::uint64_t> free_bytes);
dravelle::Status save_snapshot(const fs::path& data_dir, const Snapshot& snapshot);
std::optional<Snapshot> load_snapshot(const fs::path& data_dir);
Growth compare(const Snapshot& previous, const Report& report, std::uint64_t now);

// The plan stamp: when a snapshot exists, sets its plan_at, plan_count and
// plan_bytes and saves it (a failed save is dropped, as every caller would),
// all under the snapshot's lock so that a scan saving meanwhile is not undone.
// True when there was a snapshot to stamp (the status file is then due).
bool stamp_plan(const fs::path& data_dir, std::uint64_t at, std::uint64_t count, std::uint64_t bytes);

// Writes home/"Dravelle-AI-Handoff"/"dravelle-status.json", never through a link.
dravelle::Status write_status(const fs::path& home, const Status& status);
dravelle::Status write_atomic(const fs::path& target, std::string_view bytes);

}  // namespace dravelle::growth
