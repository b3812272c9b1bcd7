/*
 * Builds the report sent to an AI: it adds large folders that no rule matched, turns items into
 * JSON records, puts numbered aliases in place of some of them and strips the home folder and user
 * name from every string. add_unknown scans the unknown rule's roots, measures each new top-level
 * folder, and adds at most kUnknownCap items plus a capped list of large folders it will not
 * offer. export_report_with writes the JSON and numbers hidden items in report order, so alias k
 * matches entry k-1 of alias_table. sent_table records which real id lies behind each redacted id,
 * and named_id maps an id from a reply back through that table.
 */
#include "ai_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include "paths.h"
#include "process.h"
#include "protection.h"

namespace dravelle::ai {

namespace {

using json = nlohmann::json;  // std::map keys: byte order, as the AI report is written

// Names of folders that are never offered, whatever their size: the system's,
// the user's synced and personal data, and our own.
constexpr std::string_view kNotOffered[] = {"com.apple.", "MobileSync", "iCloud",   "CloudDocs",
                                            "AddressBook", "CallHistory", "Knowledge", "Keychain",
                                            "Photos",     "Dravelle",    "com.orvanta"};

// Matches by case-sensitive prefix, so a folder such as "com.apple.x" or "Photos Library" is never
// offered.
bool never_offered(std::string_view name) {
  return std::any_of(std::begin(kNotOffered), std::end(kNotOffered),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// True when the folder equals an item path or either one is an ancestor of the other at a '/'
// boundary: "~/a" overlaps "~/a/b" but not "~/ab".
bool overlaps(const std::string& folder, const std::vector<std::string>& item_paths) {
  for (const auto& p : item_paths) {
    if (folder == p) return true;
    if (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/') return true;
    if (folder.size() > p.size() && folder.starts_with(p) && folder[p.size()] == '/') return true;
  }
  return false;
}

// A folder kept for offering: its UTF-8 name, the path as listed, where that path resolved when it
// was measured, and the measured size.
struct Found {
  std::string name;
  fs::path listed;
  fs::path resolved;  // where `listed` led when it was measured
  std::uint64_t size = 0;
};

// Replaces non-overlapping matches from left to right; an empty pattern would match at the same
// place forever, so it returns at once.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = text.find(from, i);
    if (j == std::string::npos) break;
    out.append(text, i, j - i);
    out.append(to);
    i = j + from.size();
  }
  // i stays 0 only when nothing matched, and then the text is left as it is, without a copy.
  if (i == 0) return;
  out.append(text, i, std::string::npos);
  text = std::move(out);
}

// The last component of the home folder as Claude would see the user name;
// none for "", "/" and a path ending in "..".
std::optional<std::string> user_component(const fs::path& home) {
  // Trailing slashes are dropped first, so "/Users/alice/" gives "alice" and "///" shrinks to "/".
  std::string s = home.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  std::size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (last == ".") return std::nullopt;
  return proc::lossy_utf8(last);
}

}  // namespace

// Copies the item's own fields but takes id, name and path from the caller, so an alias can stand
// in for them. needs_apps_closed holds the address of item.requires_closed, so the result must be
// used while item lives, as to_value does at once. found_by_rule is false only for the unknown
// rule.
AiItem ai_item(const Item& item, std::string_view id, std::string_view name, std::string_view path) {
  AiItem a;
  a.id = id;
  a.name = name;
  a.path = path;
  a.size_bytes = item.size_bytes;
  a.age_days = item.age_days;
  a.verdict = item.verdict;
  a.what_it_is = item.explain;
  a.if_removed = item.regen_cost;
  a.can_be_cleaned = item.selectable;
  if (item.blocked_reason) a.blocked_because = std::string_view(*item.blocked_reason);
  a.needs_apps_closed = &item.requires_closed;
  a.found_by_rule = item.rule != kUnknownRule;
  return a;
}

namespace {

// Writes every field, with null for a missing blocked reason and an empty array when no app list
// is pointed to; the output's key order follows byte order, not the order of these lines.
json to_value(const AiItem& a) {
  json j = json::object();
  j["id"] = std::string(a.id);
  j["name"] = std::string(a.name);
  j["path"] = std::string(a.path);
  j["size_bytes"] = a.size_bytes;
  j["age_days"] = a.age_days;
  j["verdict"] = std::string(a.verdict);
  j["what_it_is"] = std::string(a.what_it_is);
  j["if_removed"] = std::string(a.if_removed);
  j["can_be_cleaned"] = a.can_be_cleaned;
  j["blocked_because"] = a.blocked_because ? json(std::string(*a.blocked_because)) : json(nullptr);
  j["needs_apps_closed"] = a.needs_apps_closed ? json(*a.needs_apps_closed) : json::array();
  j["found_by_rule"] = a.found_by_rule;
  return j;
}

}  // namespace

// Without an unknown rule in rules it does nothing; a cancel seen at either check returns before
// the report is changed.
void add_unknown(Report& report, const fs::path& home, const std::vector<Rule>& rules, bool selectable,
                 std::uint64_t min_bytes, const std::atomic<bool>& cancel) {
  auto rule_it = std::find_if(rules.begin(), rules.end(), [](const Rule& r) { return r.id == kUnknownRule; });
  if (rule_it == rules.end()) return;
  const Rule& rule = *rule_it;

  std::vector<std::string> item_paths;
  item_paths.reserve(report.items.size());
  // Existing items are compared by their displayed path, the same form that display gives the new
  // folders below.
  for (const auto& it : report.items) item_paths.push_back(it.path);

  std::vector<Found> candidates;
  std::vector<std::pair<std::string, std::uint64_t>> not_offered;

  for (const auto& root_text : rule.paths) {
    const fs::path root = expand(root_text, home);
    // Without a home folder "~/x" would be looked up in the current folder.
    if (!root.is_absolute()) continue;
    auto names = sorted_names(root);
    if (!names) {
      // Only permission failures are noted; any other listing error just skips the root.
      if (errno == EACCES || errno == EPERM) note_denied(root);
      continue;
    }
    for (const auto& entry : *names) {
      if (cancel.load()) return;
      const fs::path listed = root / entry;
      struct stat st;
      // lstat does not follow links, so a symlink to a folder is skipped and only real directories
      // are measured.
      if (::lstat(listed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string name = proc::lossy_utf8(entry);
      const std::string shown = display(listed, home);
      // A folder that is, contains or lies inside an item already in the report is left out, so
      // its space is not counted twice.
      if (overlaps(shown, item_paths)) continue;
      std::error_code ec;
      const fs::path canonical = fs::canonical(listed, ec);
      if (ec) continue;
      const std::uint64_t size = tree_size_c(listed, cancel);
      if (size < min_bytes) continue;
      // A large folder with a reserved name prefix or a protected location goes into the
      // not-offered list with its size instead of becoming an item.
      if (never_offered(name) || protected_reason_ex(canonical, home, {}, {})) {
        not_offered.emplace_back(shown, size);
        continue;
      }
      candidates.push_back(Found{name, listed, canonical, size});
    }
  }
  // A cancel during the last measurement ends here too: nothing is added.
  if (cancel.load()) return;

  // stable_sort keeps listing order among equal sizes; each list then keeps only its kUnknownCap
  // largest entries.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Found& a, const Found& b) { return a.size > b.size; });
  if (candidates.size() > kUnknownCap) candidates.resize(kUnknownCap);
  std::stable_sort(not_offered.begin(), not_offered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (not_offered.size() > kUnknownCap) not_offered.resize(kUnknownCap);

  for (const auto& c : candidates) {
    Item it;
    it.path = display(c.listed, home);
    // The id is the rule id, a bar and the displayed path, so two new items share an id only if
    // they share a displayed path.
    it.id = std::string(kUnknownRule) + "|" + it.path;
    it.rule = kUnknownRule;
    it.pack = "unknown";
    it.name = "Large folder: " + c.name;
    it.size_bytes = c.size;
    it.size_known = true;
    it.verdict = rule.verdict;
    it.action = rule.action;
    it.age_days = age_days_of(c.listed);
    it.regen_cost = rule.regen.cost;
    it.explain = rule.explain;
    it.selectable = selectable;
    it.verified = false;
    // Like a scan's items: a clean refuses the folder once its path leads elsewhere.
    it.resolved = c.resolved;
    report.items.push_back(std::move(it));
  }

  // The total is recomputed over every item, those of the scan and the new ones.
  std::uint64_t total = 0;
  for (const auto& it : report.items) total += it.size_bytes;
  report.total_bytes = total;
  // The new not-offered list replaces any earlier one rather than adding to it.
  report.unmatched_large = std::move(not_offered);
  // Denied folders gathered for this home are added to skipped once each.
  for (auto& d : take_denied(home))
    if (std::find(report.skipped.begin(), report.skipped.end(), d) == report.skipped.end())
      report.skipped.push_back(std::move(d));
}

// Unknown-rule folders and items whose id starts with the library prefix; when hiding is on, their
// ids, names and paths are replaced.
bool is_hidden_kind(const Item& item) {
  return item.rule == kUnknownRule || item.id.starts_with(kUnityLibraryPrefix);
}

// In report order: position k-1 holds the item that export_report_with calls alias k.
std::vector<const Item*> hidden_index(const Report& report) {
  std::vector<const Item*> out;
  for (const auto& it : report.items)
    if (is_hidden_kind(it)) out.push_back(&it);
  return out;
}

std::string alias_id(std::size_t k) { return "hidden-folder|#" + std::to_string(k); }
std::string alias_name(std::size_t k) { return "Large folder " + std::to_string(k); }

// The real ids in alias order, so alias number k in a reply can be turned back into entry k-1.
std::vector<std::string> alias_table(const Report& report) {
  std::vector<std::string> out;
  for (const Item* it : hidden_index(report)) out.push_back(it->id);
  return out;
}

// Example with home "/Users/alice": the ids "/Users/alice/a" and "~/a" both redact to "~/a", so
// that form maps to "" and names neither; an id that redaction leaves unchanged gets no entry.
SentReport sent_table(const Report& report, std::string report_id, const fs::path& home) {
  SentReport sent{std::move(report_id), alias_table(report), {}};
  // Every real id under each shown form: a form that two ids share names neither.
  std::map<std::string, std::set<std::string>> behind;
  for (const auto& it : report.items) behind[redact_value(it.id, home)].insert(it.id);
  for (auto& [shown, ids] : behind) {
    if (ids.size() > 1) sent.shown_ids.emplace(shown, "");
    else if (*ids.begin() != shown) sent.shown_ids.emplace(shown, *ids.begin());
  }
  return sent;
}

// A form not in the table comes back unchanged with false, a shared form comes back unchanged with
// true, and any other form is turned into its real id with false.
NamedId named_id(const SentReport& sent, std::string_view id) {
  const auto it = sent.shown_ids.find(id);
  if (it == sent.shown_ids.end()) return {std::string(id), false};
  if (it->second.empty()) return {std::string(id), true};
  return {it->second, false};
}

// Two-space indent, non-ASCII kept as UTF-8, and invalid UTF-8 replaced rather than thrown on.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// Hidden items are numbered from 1 in report order and get the alias id, the alias name and
// kHiddenPath; under hiding, not-offered folders become "(hidden 1)", "(hidden 2)" and so on by
// position. The whole document is redacted last, so every string, aliases and schema included,
// passes through redact.
std::string export_report_with(const Report& report, std::optional<std::uint64_t> free_bytes,
                               std::optional<std::uint64_t> total_bytes, bool hide, const fs::path& home) {
  json items = json::array();
  std::size_t k = 0;
  for (const auto& it : report.items) {
    if (hide && is_hidden_kind(it)) {
      ++k;
      const std::string id = alias_id(k), name = alias_name(k);
      items.push_back(to_value(ai_item(it, id, name, kHiddenPath)));
    } else {
      items.push_back(to_value(ai_item(it, it.id, it.name, it.path)));
    }
  }
  json large = json::array();
  std::size_t pos = 0;
  for (const auto& [path, size] : report.unmatched_large) {
    ++pos;
    json e = json::object();
    e["path"] = hide ? "(hidden " + std::to_string(pos) + ")" : path;
    e["size_bytes"] = size;
    large.push_back(std::move(e));
  }
  json doc = json::object();
  doc["disk_free_bytes"] = free_bytes ? json(*free_bytes) : json(nullptr);
  doc["disk_total_bytes"] = total_bytes ? json(*total_bytes) : json(nullptr);
  // Only the number of skipped folders is sent, never their paths.
  doc["folders_skipped_no_permission"] = static_cast<std::uint64_t>(report.skipped.size());
  doc["items"] = std::move(items);
  doc["large_folders_not_offered"] = std::move(large);
  doc["schema"] = "dravelle-report/1";
  doc["total_reclaimable_bytes"] = report.total_bytes;
  redact_values(doc, home);
  return pretty(doc);
}

// Invalid JSON comes back unchanged, and a valid value that is not an object is rewritten without
// an id; parsing with exceptions off and catching the dump keep any error from leaving this
// function.
std::string with_report_id(const std::string& json_text, const std::string& id) {
  json value = json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return json_text;
  if (value.is_object()) value["report_id"] = id;
  try {
    return pretty(value);
  } catch (...) {
    return json_text;
  }
}

std::string new_report_id() { return "r" + std::to_string(epoch_millis()); }

// Example with home "/Users/alice/": "/Users/alice/x and alice" becomes "~/x and <user>". The home
// is replaced first, so its full path reads "~" and not "/Users/<user>". A home of "/" is never
// replaced because it is under two characters, and a user name shorter than five characters stays
// in the text.
std::string redact(std::string_view text, const fs::path& home) {
  std::string out(text);
  // "/Users/alice/" names the same folder as "/Users/alice"; with the slash kept
  // "/Users/alice/x" would read "~x".
  std::string h = home.native();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h.size() >= 2) replace_all(out, h, "~");
  if (auto user = user_component(home); user && user->size() >= 5) {
    // Covers a path under /Users for a home kept elsewhere, such as "/Users/alice/x" with home
    // "/home/alice".
    replace_all(out, "/Users/" + *user, "~");
    replace_all(out, *user, "<user>");
  }
  return out;
}

std::string redact_value(std::string_view text, const fs::path& home) {
  const std::string raw(text);
  // A JSON dump and parse first replace invalid UTF-8 exactly as pretty would write it, so
  // redaction sees the text as it is sent; if that parse fails, the raw text is redacted instead.
  json written = json::parse(json(raw).dump(-1, ' ', false, json::error_handler_t::replace), nullptr, false);
  return redact(written.is_string() ? written.get_ref<const std::string&>() : raw, home);
}

// Recurses into array elements and object values; object keys, numbers, booleans and null stay as
// they are.
void redact_values(json& value, const fs::path& home) {
  if (value.is_string()) {
    value = redact_value(value.get_ref<const std::string&>(), home);
  } else if (value.is_structured()) {
    for (auto& member : value) redact_values(member, home);
  }
}

}  // namespace dravelle::ai
