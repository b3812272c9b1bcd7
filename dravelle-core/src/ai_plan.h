// Plan review: finds an AI's cleanup plan in any reply text, undoes the privacy aliases and checks each line against the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_report.h"
#include "json_read.h"
#include "result.h"
#include "scan.h"

namespace dravelle::ai {

// One line of a plan reply, as written. Reading requires item_id and action;
// every field present must be a JSON string.
struct RawEntry {
  std::string item_id;
  std::string action;
  std::string reason;
  std::string risk;
};

// The object form of a plan: the list under exactly one of "plan", "items", "entries".
struct Wrapped {
  std::vector<RawEntry> plan;
};

// One checked plan line.
struct ReviewEntry {
  std::string item_id;
  std::string action;
  std::string risk;    // low, medium or high
  std::string reason;  // at most 300 characters
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string status;  // propose, keep, ask or rejected
  std::string note;
};

struct PlanReview {
  std::vector<ReviewEntry> entries;
  std::vector<std::string> propose_ids;
  std::uint64_t propose_bytes = 0;
  std::uint64_t rejected = 0;
};

void to_json(nlohmann::ordered_json& j, const ReviewEntry& v);
void to_json(nlohmann::ordered_json& j, const PlanReview& v);
dravelle::Status read_json(const jsonr::json& v, RawEntry& out);
dravelle::Status read_json(const jsonr::json& v, Wrapped& out);

// The largest reply (after trimming and unaliasing) that is looked at.
inline constexpr std::size_t kMaxPlanBytes = 400'000;

// A plan found in a reply and the report id it carries.
struct FoundPlan {
  std::vector<RawEntry> lines;
  std::optional<std::string> report_id;
};

// The plan found in a reply: the whole text as a list or as the object form,
// else the slice from the first "{" to the last "}" as the object form, else
// the slice from the first "[" to the last "]" as a list. An empty list is a
// plan. Its report id is the "report_id" string of the object the plan stands
// in; a plan found as a list takes reply_report_id. Errors: "That plan is too
// large to be real." and "Could not find a plan in that text. Ask Claude to
// reply with only the JSON plan."
Result<FoundPlan> find_plan(std::string_view text);

// The lines of find_plan.
Result<std::vector<RawEntry>> plan_entries(std::string_view text);

// The reply with every hidden-folder alias ("hidden-folder|#k" followed by a
// quotation mark, k from 1 to the table's size) replaced by aliases[k - 1],
// escaped for a JSON string. Nothing else changes.
std::string unalias_plan(const std::vector<std::string>& aliases, std::string_view text);

// The "report_id" string of the first JSON object standing in `text` that
// holds one, wherever prose with braces of its own sits around it. An object
// inside one that reads is not looked at by itself. The work is bounded: a
// text too tangled to search to its end within it has none.
std::optional<std::string> reply_report_id(std::string_view text);

// The report id of find_plan; none when the text holds no plan.
std::optional<std::string> plan_report_id(std::string_view text);

// Whether a reply carrying the report id `id` was made for another report
// than the one with id `current` (empty when none was made since launch). A
// reply without one cannot tell and is read as it is.
bool made_for_other_report(const std::optional<std::string>& id, std::string_view current);

// The answer to a plan made for another report, pasted, asked or found in the hand-off folder.
inline constexpr const char* kStalePlan =
    "This plan was made for an older report. Build or save the report again and ask Claude again.";

// The entry of a line whose id is the shown form of more than one item: with
// the user name taken out, those items' ids read alike.
inline constexpr const char* kUnclearName = "More than one item";
inline constexpr const char* kUnclearNote =
    "With your user name hidden from Claude, this id stands for more than one item in your scan, so it was ignored. "
    "Choose the item yourself in the Scan view.";

// Undoes the aliases of `sent`, finds the plan, refuses one made for another
// report than `sent` (kStalePlan) and checks its first 500 lines against
// `report`, each id read through `sent` (named_id): only items the scan made
// selectable are ever proposed. `key`, when the reply came from the API, is
// hidden (llm::hide_key) in every text of the reply before it is cut to its
// length. Other errors: those of find_plan.
Result<PlanReview> review_plan(const Report& report, const SentReport& sent, std::string_view text,
                               std::string_view key = {});

}  // namespace dravelle::ai
