// The AI report: large folders no rule knows, the privacy aliases, redaction and the report text Claude is shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules.h"
#include "scan.h"

namespace dravelle::ai {

namespace fs = std::filesystem;

inline constexpr const char* kUnknownRule = "unknown-large";
inline constexpr const char* kUnityLibraryPrefix = "unity-project-library|";
inline constexpr const char* kHiddenPath = "(hidden by your privacy setting)";
inline constexpr std::uint64_t kUnknownMinBytes = 524'288'000;  // 500 MiB, what ai_prepare asks for
inline constexpr std::size_t kUnknownCap = 25;                  // items kept, and not-offered entries kept

// One report item as the AI sees it. The texts point into the Item it
// describes (or into the alias texts of the caller); both must outlive it.
struct AiItem {
  std::string_view id;
  std::string_view name;
  std::string_view path;
  std::uint64_t size_bytes = 0;
  std::uint64_t age_days = 0;
  std::string_view verdict;
  std::string_view what_it_is;
  std::string_view if_removed;
  bool can_be_cleaned = false;
  std::optional<std::string_view> blocked_because;
  const std::vector<std::string>* needs_apps_closed = nullptr;  // never null once built
  bool found_by_rule = true;
};

// An AiItem of `item` shown under `id`, `name` and `path`.
AiItem ai_item(const Item& item, std::string_view id, std::string_view name, std::string_view path);

// Adds to `report` (in place) the large folders directly under the paths of
// the rule "unknown-large" that no item covers: at most 25 of at least
// `min_bytes` become items (largest first), folders that are not offered go to
// `unmatched_large` (at most 25); `total_bytes` is summed again and refused
// folders join `skipped`. A rule list without that rule, or `cancel` set
// during the search, leaves the report exactly as it was. `home` may be empty.
void add_unknown(Report& report, const fs::path& home, const std::vector<Rule>& rules, bool selectable,
                 std::uint64_t min_bytes, const std::atomic<bool>& cancel);

// Whether the privacy mode "folders" hides this item (rule "unknown-large" or a Unity project library).
bool is_hidden_kind(const Item& item);

// The items that the privacy mode hides, in report order; the k-th (from 1)
// is shown as alias_id(k). Pointers into `report`.
std::vector<const Item*> hidden_index(const Report& report);

// "hidden-folder|#k", "Large folder k".
std::string alias_id(std::size_t k);
std::string alias_name(std::size_t k);

// The real ids behind the aliases of `report`, in alias order: the k-th (from
// 1) is the id that alias_id(k) stands for.
std::vector<std::string> alias_table(const Report& report);

// What a reply is read against besides the scan: the report text it answers.
// The table is kept with the text because a later scan may number the hidden
// folders differently, while the reply still means what the text showed.
struct SentReport {
  std::string report_id;             // "" when no report text was made since launch
  std::vector<std::string> aliases;  // alias_id(k) stands for aliases[k - 1]
  // Each id as the texts show it, where redaction changed it, and the real id
  // behind it; "" when it is the shown form of more than one real id.
  std::map<std::string, std::string, std::less<>> shown_ids;
};

// The table of the texts made from `report` for `home`: its aliases, and the
// ids that redaction changes (or makes alike), whatever the privacy setting.
SentReport sent_table(const Report& report, std::string report_id, const fs::path& home);

// What an id of a reply names through `sent`: the real id (the id itself when
// the texts show it as it is), or `unclear` when it is the shown form of more
// than one real id.
struct NamedId {
  std::string id;
  bool unclear = false;
};
NamedId named_id(const SentReport& sent, std::string_view id);

// The AI report text without "report_id": pretty-printed, keys in byte order,
// aliased when `hide`, and redacted against `home`.
std::string export_report_with(const Report& report, std::optional<std::uint64_t> free_bytes,
                               std::optional<std::uint64_t> total_bytes, bool hide, const fs::path& home);

// `json_text` with its key "report_id" set to `id`; a text that is not JSON comes back unchanged.
std::string with_report_id(const std::string& json_text, const std::string& id);

// "r" and the milliseconds since the epoch ("r0" before it).
std::string new_report_id();

// `text` with the home folder's path made "~" and, for a user name of at least
// 5 bytes, "/Users/<name>" made "~" and the name alone made "<user>". Meant for
// one value at a time: run over a whole JSON text or prompt it would rewrite
// keys, literals and our own wording that merely spell the user name.
std::string redact(std::string_view text, const fs::path& home);

// One text value as the AI report writes it: invalid UTF-8 replaced as
// pretty() replaces it, then redact().
std::string redact_value(std::string_view text, const fs::path& home);

// `value` with redact_value() applied to every string value in it, keys untouched.
void redact_values(nlohmann::json& value, const fs::path& home);

// Writes a JSON value as the AI texts are written: two-space indent, non-ASCII as it is.
std::string pretty(const nlohmann::json& value);

}  // namespace dravelle::ai
