// Scan: walks the rules over the home and project folders into a read-only Report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"
#include "rules.h"

namespace dravelle {

struct ScanOptions {
  std::vector<std::string> project_roots;  // "~/" form, as stored in the settings
};

struct Progress {
  std::uint64_t rule_index = 0;
  std::uint64_t rule_total = 0;
  std::string rule_name;
  std::string current_path;  // display() form; empty when a rule starts
  std::uint64_t found_bytes = 0;
  std::uint64_t items_found = 0;
};

struct Item {
  std::string id;
  std::string rule;
  std::string pack;
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  bool size_known = true;
  std::string verdict;
  std::string action;
  std::uint64_t age_days = 0;
  std::string regen_cost;
  std::string explain;
  bool selectable = false;
  bool verified = false;
  std::vector<std::string> requires_closed;
  std::vector<std::string> guide;
  std::optional<std::string> command;
  std::optional<std::string> blocked_reason;
  // Where the path led when the scan found it, as resolve_for_protection()
  // gives it: kept in memory only, never in the JSON form. Empty when it could
  // not be resolved; none for items not made by a scan.
  std::optional<std::filesystem::path> resolved;
};

struct Report {
  std::string schema = "dravelle-report/1";
  std::vector<Item> items;
  std::vector<std::pair<std::string, std::uint64_t>> unmatched_large;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> skipped;
};

// JSON forms: keys in declaration order, absent optionals as null.
void to_json(nlohmann::ordered_json& j, const Progress& v);
void to_json(nlohmann::ordered_json& j, const Item& v);
void to_json(nlohmann::ordered_json& j, const Report& v);

// The item of `report` with this id, or null when the report has none.
const Item* find_item(const Report& report, std::string_view id);

using ScanProgressFn = std::function<void(const Progress&)>;

// Walks `rules` in order. Error: "cancelled" when `cancel` stopped it (the
// partial report is discarded). Only reads the file system.
Result<Report> scan_with(const std::filesystem::path& home, const std::vector<Rule>& rules,
                         const ScanOptions& options, const ScanProgressFn& progress,
                         const std::atomic<bool>& cancel);

// Whether an item of this rule with this blocked reason may be ticked.
bool is_selectable(const Rule& rule, const std::optional<std::string>& blocked_reason);

}  // namespace dravelle
