// The hand-off folder shared with an outside agent: writing the prompt and report, reading its plan file safely, and polling for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "result.h"

namespace dravelle::ai {

// The folder's name directly under the home folder.
inline constexpr const char* kHandoffName = "Dravelle-AI-Handoff";

// The largest plan file that is read.
inline constexpr std::uint64_t kMaxPlanFileBytes = 400'000;

// The stamp of a reported plan file: its size in bytes and modification time
// in whole milliseconds since the UNIX epoch.
using PlanStamp = std::pair<std::uint64_t, std::uint64_t>;

// What a poll found: state none, partial, invalid, stale or ready; invalid and
// stale carry the reason, ready the whole plan file text.
struct PlanPoll {
  std::string state;
  std::optional<std::string> message;
};

// {"state": ...} plus "message" when there is one.
void to_json(nlohmann::ordered_json& j, const PlanPoll& v);

// home / "Dravelle-AI-Handoff".
std::filesystem::path handoff_dir(const std::filesystem::path& home);

// Writes "prompt.txt" (the prompt and the agent's instructions) and
// "report.json", each with the atomic write, and removes any "plan.json".
// Returns the folder. Errors: "The handoff folder name is taken by something
// else. Remove it and try again.", "Could not create the handoff folder: " +
// the system's text, or the system's text of a failed write.
Result<std::filesystem::path> save_handoff(const std::filesystem::path& home, std::string_view prompt,
                                           std::string_view report_json);

// The text of "plan.json": never through a link, never blocking on a special
// file, at most 400,000 bytes, valid UTF-8. Errors: "No plan.json in the
// handoff folder yet.", "plan.json is not a normal file.", "plan.json is too
// large to be a real plan.", "plan.json could not be read as text."
Result<std::string> load_handoff_plan(const std::filesystem::path& home);

// Decides from "plan.json" alone whether a plan for `report_id` is there, and
// reports each finished file once: `seen` holds the stamp of the last file
// answered invalid, stale or ready and is updated then. `now_ms` is the
// current time in milliseconds since the UNIX epoch. Never fails.
PlanPoll poll_plan(const std::filesystem::path& home, const std::string& report_id,
                   std::optional<PlanStamp>& seen, std::uint64_t now_ms);

}  // namespace dravelle::ai
