// Clean run: moves chosen report items to the Trash, re-checking everything at move time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "rules.h"
#include "scan.h"
#include "trash.h"

namespace dravelle {

struct Options {
  std::vector<std::string> explicit_yes;
  std::vector<std::string> project_roots;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_items = 0;
  bool dry_run = false;
  bool confirm_large = false;
  bool confirm_empty_trash = false;
};

// The caps the application passes.
inline constexpr std::uint64_t kMaxBytes = 53'687'091'200ULL;  // 50 GiB
inline constexpr std::uint64_t kMaxItems = 2000;

struct Outcome {
  std::string item_id;
  std::string status;  // moved, would-move, failed, refused, skipped, emptied, would-empty, needs-tool
  std::string detail;
  std::uint64_t bytes = 0;
};

struct JournalEntry {
  std::string original;  // display() form
  std::string item_id;
  std::string trashed;   // exact landing path, "" when unknown
  std::uint64_t bytes = 0;
  // Device and inode of the thing moved, read before the move and found again
  // at `trashed` after it. Both absent in records written before they were kept.
  std::optional<std::uint64_t> dev = std::nullopt;
  std::optional<std::uint64_t> ino = std::nullopt;
};

// Device and inode of one thing on disk.
using Identity = std::pair<std::uint64_t, std::uint64_t>;

// The identity of what stands at `path`, links not followed; none when nothing
// can be read there.
std::optional<Identity> identity_of(const std::filesystem::path& path);

// Whether `found` is the thing the entry recorded. True for entries without an
// identity (records from before identities were kept); false for half of one.
bool recorded_as(const JournalEntry& e, const Identity& found);

struct RunResult {
  std::vector<Outcome> outcomes;
  std::vector<JournalEntry> journal;
  std::optional<std::string> refused_all;
  std::uint64_t bytes_moved = 0;
};

struct ExecProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string item_id;
  std::string name;
  std::string status;
};

void to_json(nlohmann::ordered_json& j, const Outcome& v);
void to_json(nlohmann::ordered_json& j, const JournalEntry& v);
void to_json(nlohmann::ordered_json& j, const RunResult& v);
void to_json(nlohmann::ordered_json& j, const ExecProgress& v);

// Readers used by the history: Outcome needs item_id, status, detail (bytes
// defaults to 0); JournalEntry needs original, item_id (trashed "", bytes 0,
// dev and ino absent).
Status read_json(const jsonr::json& v, Outcome& out);
Status read_json(const jsonr::json& v, JournalEntry& out);

using CleanProgressFn = std::function<void(const ExecProgress&)>;

// Runs the chosen ids of `report` through `trasher`. Never fails as a whole:
// every chosen id ends in one Outcome unless the caps refuse the whole run.
RunResult execute_with(const std::filesystem::path& home, const std::vector<Rule>& rules, const Report& report,
                       const std::vector<std::string>& ids, const Options& options, const Trasher& trasher,
                       const CleanProgressFn& progress, const std::atomic<bool>& cancel);

}  // namespace dravelle
