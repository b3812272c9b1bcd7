#include "ai_plan.h"

#include <algorithm>
#include <set>

#include "ai_prompt.h"
#include "ai_report.h"
#include "llm_api.h"
#include "wspace.h"

namespace dravelle::ai {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxLines = 500;
constexpr std::string_view kAliasPrefix = "hidden-folder|#";

const char* const kNotFound = "Could not find a plan in that text. Ask Claude to reply with only the JSON plan.";

// The content of a JSON string holding `s`, without the quotation marks.
std::string json_escaped(const std::string& s) {
  std::string quoted = jsonr::dump(ojson(s));
  return quoted.substr(1, quoted.size() - 2);
}

// The bytes a search for objects may step over and read, all told: a few
// times the largest plan, so that a reply of nothing but braces ends quickly.
constexpr std::size_t kObjectSearchWork = 8 * kMaxPlanBytes;

std::optional<std::string> report_id_of(const jsonr::json& object) {
  auto it = object.find("report_id");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<RawEntry>> read_list(std::string_view slice) {
  auto parsed = jsonr::parse(slice);
  if (!parsed) return std::nullopt;
  std::vector<RawEntry> out;
  if (!jsonr::read(*parsed, out)) return std::nullopt;
  return out;
}

std::optional<FoundPlan> read_wrapped(std::string_view slice) {
  auto parsed = jsonr::parse(slice);
  if (!parsed) return std::nullopt;
  Wrapped w;
  if (!read_json(*parsed, w)) return std::nullopt;
  return FoundPlan{std::move(w.plan), report_id_of(*parsed)};
}

// The JSON objects standing in a text, from left to right. Prose may hold
// braces and quotation marks of its own, so every "{" may start one: its
// matching "}" is found by following strings and nesting, and the slice
// between is read. One walk from a "{" settles every "{" it passes outside a
// string (a walk started there would see the same), so only a "{" that stood
// inside a string is walked again; all walking and reading is counted against
// kObjectSearchWork.
class ObjectSearch {
 public:
  explicit ObjectSearch(std::string_view text) : text_(text) {}

  // The next object that reads, none when no other does or the work is spent.
  std::optional<jsonr::json> next() {
    while (!spent_) {
      const std::size_t open = text_.find('{', at_);
      if (open == std::string_view::npos) return std::nullopt;
      at_ = open + 1;
      const std::size_t close = close_of(open);
      if (close == std::string_view::npos) continue;
      const std::size_t size = close - open + 1;
      // Prose in braces is told apart at once: an object's first key or its end follows the "{".
      const std::size_t first = text_.find_first_not_of(" \t\r\n", open + 1);
      if (text_[first] != '"' && text_[first] != '}') continue;
      if (!spend(size)) return std::nullopt;
      auto parsed = jsonr::parse(text_.substr(open, size));
      if (!parsed || !parsed->is_object()) continue;
      at_ = close + 1;
      return std::move(*parsed);
    }
    return std::nullopt;
  }

 private:
  bool spend(std::size_t n) {
    if (n > work_left_) spent_ = true;
    if (spent_) return false;
    work_left_ -= n;
    return true;
  }

  // Where the "{" at `open` closes; npos when it never does (or the work is spent).
  std::size_t close_of(std::size_t open) {
    if (closes_.empty()) closes_.assign(text_.size(), kUnknown);
    if (closes_[open] != kUnknown) return closes_[open];
    std::vector<std::size_t> opened;
    bool in_string = false;
    std::size_t i = open;
    for (; i < text_.size(); ++i) {
      if (!spend(1)) return std::string_view::npos;
      const char c = text_[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        opened.push_back(i);
      } else if (c == '}' || c == ']') {
        if (text_[opened.back()] != (c == '}' ? '{' : '[')) break;
        if (c == '}') closes_[opened.back()] = i;
        opened.pop_back();
        if (opened.empty()) return i;
      }
    }
    // Ended or met a bracket of the other kind: whatever is still open never closes.
    for (std::size_t o : opened)
      if (text_[o] == '{') closes_[o] = std::string_view::npos;
    return std::string_view::npos;
  }

  // Not walked over yet: no "{" closes at the first byte.
  static constexpr std::size_t kUnknown = 0;

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t work_left_ = kObjectSearchWork;
  bool spent_ = false;
  std::vector<std::size_t> closes_;  // for each "{" walked over: where it closes, or npos
};

// The slice from the first `open` to the last `close`, when the first comes before the last.
std::optional<std::string_view> bracketed(std::string_view text, char open, char close) {
  auto first = text.find(open);
  auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
  return text.substr(first, last - first + 1);
}

}  // namespace

void to_json(ojson& j, const ReviewEntry& v) {
  j = ojson::object();
  j["item_id"] = v.item_id;
  j["action"] = v.action;
  j["risk"] = v.risk;
  j["reason"] = v.reason;
  j["name"] = v.name;
  j["path"] = v.path;
  j["size_bytes"] = v.size_bytes;
  j["status"] = v.status;
  j["note"] = v.note;
}

void to_json(ojson& j, const PlanReview& v) {
  j = ojson::object();
  j["entries"] = v.entries;
  j["propose_ids"] = v.propose_ids;
  j["propose_bytes"] = v.propose_bytes;
  j["rejected"] = v.rejected;
}

dravelle::Status read_json(const jsonr::json& v, RawEntry& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "item_id", out.item_id); !r) return r;
  if (auto r = jsonr::required(v, "action", out.action); !r) return r;
  if (auto r = jsonr::optional(v, "reason", out.reason); !r) return r;
  return jsonr::optional(v, "risk", out.risk);
}

dravelle::Status read_json(const jsonr::json& v, Wrapped& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  // "plan", "items" and "entries" name one field: exactly one of them may stand.
  const char* key = nullptr;
  for (const char* k : {"plan", "items", "entries"}) {
    if (!v.contains(k)) continue;
    if (key) return fail(std::string("duplicate field `plan`"));
    key = k;
  }
  if (!key) return fail("missing field `plan`");
  return jsonr::required(v, key, out.plan);
}

Result<FoundPlan> find_plan(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  if (trimmed.size() > kMaxPlanBytes) return fail("That plan is too large to be real.");
  const std::string_view t = trimmed;
  // A list carries no report id of its own: the reply's objects may.
  auto as_list = [&](std::vector<RawEntry>&& lines) { return FoundPlan{std::move(lines), reply_report_id(t)}; };
  if (auto list = read_list(t)) return as_list(std::move(*list));
  if (auto found = read_wrapped(t)) return std::move(*found);
  if (auto slice = bracketed(t, '{', '}'))
    if (auto found = read_wrapped(*slice)) return std::move(*found);
  if (auto slice = bracketed(t, '[', ']'))
    if (auto list = read_list(*slice)) return as_list(std::move(*list));
  return fail(kNotFound);
}

Result<std::vector<RawEntry>> plan_entries(std::string_view text) {
  auto found = find_plan(text);
  if (!found) return fail(found.error());
  return std::move(found->lines);
}

namespace {

// unalias_plan, giving up (none) as soon as the result grows past `cap` bytes:
// each alias may stand for an id far longer than itself.
std::optional<std::string> unalias_capped(const std::vector<std::string>& hidden, std::string_view text,
                                          std::size_t cap) {
  if (hidden.empty()) return text.size() > cap ? std::nullopt : std::optional<std::string>(text);
  std::vector<std::string> replacement;
  replacement.reserve(hidden.size());
  for (const std::string& id : hidden) replacement.push_back(json_escaped(id) + '"');

  // One pass from left to right: text put in for one alias is never searched
  // again, so an id that itself ends like an alias cannot be rewritten twice.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto at = text.find(kAliasPrefix, i);
    if (at == std::string_view::npos) break;
    std::size_t d = at + kAliasPrefix.size();
    std::size_t end = d;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The numbers given out start at 1 and have no leading zero.
    std::size_t k = 0;
    bool ok = end > d && end < text.size() && text[end] == '"' && text[d] != '0' && end - d <= 9;
    if (ok) {
      for (std::size_t p = d; p < end; ++p) k = k * 10 + static_cast<std::size_t>(text[p] - '0');
      ok = k >= 1 && k <= hidden.size();
    }
    if (ok) {
      out.append(text.substr(i, at - i));
      out.append(replacement[k - 1]);
      i = end + 1;
      if (out.size() > cap) return std::nullopt;
    } else {
      out.append(text.substr(i, d - i));
      i = d;
    }
  }
  out.append(text.substr(i));
  if (out.size() > cap) return std::nullopt;
  return out;
}

// The bytes of Unicode white space at the start and at the end of `text`.
std::pair<std::size_t, std::size_t> white_ends(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  if (trimmed.empty()) return {text.size(), 0};
  const std::size_t lead = text.find(trimmed);
  return {lead, text.size() - lead - trimmed.size()};
}

}  // namespace

std::string unalias_plan(const std::vector<std::string>& aliases, std::string_view text) {
  return *unalias_capped(aliases, text, SIZE_MAX);
}

std::optional<std::string> reply_report_id(std::string_view text) {
  ObjectSearch search(text);
  while (auto object = search.next())
    if (auto id = report_id_of(*object)) return id;
  return std::nullopt;
}

std::optional<std::string> plan_report_id(std::string_view text) {
  auto found = find_plan(text);
  return found ? found->report_id : std::nullopt;
}

bool made_for_other_report(const std::optional<std::string>& id, std::string_view current) {
  return id && *id != current;
}

Result<PlanReview> review_plan(const Report& report, const SentReport& sent, std::string_view text,
                               std::string_view key) {
  // Aliases are never white space, so the ends of the reply stay as they are:
  // a result longer than they and the limit together is too large already.
  const auto [lead, trail] = white_ends(text);
  auto unaliased = unalias_capped(sent.aliases, text, lead + trail + kMaxPlanBytes);
  if (!unaliased) return fail("That plan is too large to be real.");
  auto found = find_plan(*unaliased);
  if (!found) return fail(found.error());
  // Unaliasing puts an escaped id in place of an alias inside a string only:
  // the objects stand where they stood, and a report id that was an alias is
  // no report's id before or after.
  if (made_for_other_report(found->report_id, sent.report_id)) return fail(kStalePlan);
  const std::vector<RawEntry>& lines = found->lines;
  // Reading decoded the reply's escapes: each text is cut with the key hidden first.

  PlanReview review;
  std::set<std::string> seen;
  const std::size_t count = std::min(lines.size(), kMaxLines);
  for (std::size_t n = 0; n < count; ++n) {
    const RawEntry& line = lines[n];
    // A line naming an item by its shown id repeats one naming it by its real id.
    const NamedId named = named_id(sent, line.item_id);
    if (!seen.insert(named.id).second) continue;

    ReviewEntry e;
    e.action = line.action;
    e.risk = (line.risk == "low" || line.risk == "medium" || line.risk == "high") ? line.risk : "medium";
    e.reason = llm::hidden_first_chars(line.reason, key, 300);

    const Item* item = named.unclear ? nullptr : find_item(report, named.id);
    if (!item) {
      e.item_id = llm::hidden_first_chars(line.item_id, key, 200);
      e.name = named.unclear ? kUnclearName : "Not in this scan";
      e.status = "rejected";
      e.note = named.unclear ? kUnclearNote : "This item is not in your scan, so it was ignored.";
      ++review.rejected;
      review.entries.push_back(std::move(e));
      continue;
    }
    e.item_id = item->id;
    e.name = item->name;
    e.path = item->path;
    e.size_bytes = item->size_bytes;
    if (line.action == "ask" || line.action == "keep") {
      e.status = line.action;
    } else if (line.action == "trash" && item->selectable) {
      e.status = "propose";
      if (item->rule == "unknown-large") e.note = "Dravelle does not know this folder. Check it before you approve.";
      review.propose_ids.push_back(item->id);
      // Sizes near the top of the range must not wrap the sum around.
      review.propose_bytes = item->size_bytes > UINT64_MAX - review.propose_bytes ? UINT64_MAX
                                                                                    : review.propose_bytes + item->size_bytes;
    } else if (line.action == "trash") {
      e.status = "rejected";
      e.note = "Cannot be cleaned: " + item->blocked_reason.value_or("this item is guided or kept");
      ++review.rejected;
    } else {
      e.status = "rejected";
      e.note = "Unknown action, ignored.";
      ++review.rejected;
    }
    review.entries.push_back(std::move(e));
  }
  return review;
}

}  // namespace dravelle::ai
