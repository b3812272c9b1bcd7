// Security review: reads an AI's flags against the scan and moves ticked flagged folders through the ordinary clean run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_plan.h"
#include "clean.h"
#include "json_read.h"
#include "result.h"
#include "rules.h"
#include "scan.h"
#include "trash.h"

namespace dravelle::ai {

// One flag as written; item_id required, every present field a JSON string.
struct RawFlag {
  std::string item_id;
  std::string severity;
  std::string note;
};

// The review object as written; other keys (the schema tag too) are ignored.
struct RawReview {
  std::string summary;
  std::vector<RawFlag> flags;
};

// One kept flag, for an item that is in the scan.
struct SecFlag {
  std::string item_id;
  std::string severity;  // high, warn or info
  std::string note;      // at most 300 characters
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  bool can_trash = false;
  std::string why_not;  // empty when can_trash
};

struct SecReview {
  std::string summary;  // at most 600 characters
  std::vector<SecFlag> flags;
  std::uint64_t dropped = 0;  // flags whose id is not in the scan
};

// What a move of ticked flagged folders did.
struct SecTrash {
  PlanReview review;
  RunResult result;
};

void to_json(nlohmann::ordered_json& j, const SecFlag& v);
void to_json(nlohmann::ordered_json& j, const SecReview& v);
dravelle::Status read_json(const jsonr::json& v, RawFlag& out);
dravelle::Status read_json(const jsonr::json& v, RawReview& out);

// The most folders one move takes.
inline constexpr std::size_t kMaxTicked = 100;

// The answer to a security review made for another report.
inline constexpr const char* kStaleReview =
    "This review was made for an older report. Build the report again and ask Claude again.";

// Undoes the aliases of `sent`, refuses a reply made for another report than
// `sent` (kStaleReview, its id read by reply_report_id), reads the object from
// the reply's first "{" to its last "}", and keeps the first flag per item of
// `report` (first 200 flags, ids read through `sent`), high before warn before
// info, larger first. A flag whose id stands for more than one item is kept
// under that id, named kUnclearName, never movable and kUnclearNote as why not.
// `key`, when the reply came from the API, is hidden (llm::hide_key) in every
// text of the reply before it is cut to its length. Other errors: "The reply
// did not contain a review." and "The reply was not in the expected review format."
Result<SecReview> parse_security(const Report& report, const SentReport& sent, std::string_view reply,
                                 std::string_view key = {});

// Whether this app may move the item to the Trash, and if not, why.
std::pair<bool, std::string> trash_eligibility(const Item& item);

// The item ids of the review's flags, in order.
std::vector<std::string> flagged_ids(const SecReview& review);

// Checks the ticked ids (some, at most 100 distinct, every one flagged) and
// reviews them as a plan of "trash" lines, read through the shown ids of
// `sent`, so that only selectable items that their rule moves are proposed.
Result<PlanReview> security_trash_review(const Report& report, const SentReport& sent,
                                         const std::vector<std::string>& flagged,
                                         const std::vector<std::string>& ticked);

// Moves the proposed ticked folders with execute_with (every check of the
// clean run happens again at move time). Requires `confirmed`; nothing is asked
// of the trasher when nothing is proposed (`refused_all` then says so).
Result<SecTrash> security_trash(const std::filesystem::path& home, const std::vector<Rule>& rules,
                                const Report& report, const SentReport& sent, const std::vector<std::string>& flagged,
                                const std::vector<std::string>& ticked, bool confirmed, const Options& base,
                                const Trasher& trasher, const CleanProgressFn& progress,
                                const std::atomic<bool>& cancel);

}  // namespace dravelle::ai
