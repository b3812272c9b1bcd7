/*
 * Turns the AI's security review of a sent report into flags tied to report items, and turns the
 * flags a person ticks into a move to the Trash. parse_security first replaces the aliases in the
 * reply, rejects a reply made for another report, reads the outermost braces as the review, and
 * maps each flagged id to a real item through the sent table. Flags that name no item are counted
 * as dropped, repeats are skipped, and the rest are sorted by severity and size.
 * security_trash_review accepts only ticks that are ids of those flags and passes them as an
 * ordinary plan to review_plan, and security_trash runs execute_with on the ids the review
 * proposes, once the person has confirmed.
 */
#include "ai_security.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "ai_prompt.h"
#include "llm_api.h"

namespace dravelle::ai {

using ojson = nlohmann::ordered_json;

namespace {

// Flags past the 200th in the reply are not read, and they are not counted as dropped either.
constexpr std::size_t kMaxFlags = 200;

// "high" sorts before "warn", and every other text sorts last.
int severity_rank(const std::string& s) { return s == "high" ? 0 : s == "warn" ? 1 : 2; }

// Only these two actions move anything to the Trash; every other item is refused by the ticked
// route.
bool moves_by_action(const Item& item) { return item.action == "trash" || item.action == "trash-children"; }

}  // namespace

// Keys are written in this order, since ordered_json keeps insertion order.
void to_json(ojson& j, const SecFlag& v) {
  j = ojson::object();
  j["item_id"] = v.item_id;
  j["severity"] = v.severity;
  j["note"] = v.note;
  j["name"] = v.name;
  j["path"] = v.path;
  j["size_bytes"] = v.size_bytes;
  j["can_trash"] = v.can_trash;
  j["why_not"] = v.why_not;
}

void to_json(ojson& j, const SecReview& v) {
  j = ojson::object();
  j["summary"] = v.summary;
  j["flags"] = v.flags;
  j["dropped"] = v.dropped;
}

// item_id is required, severity and note may be missing, and the first failure is returned.
dravelle::Status read_json(const jsonr::json& v, RawFlag& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "item_id", out.item_id); !r) return r;
  if (auto r = jsonr::optional(v, "severity", out.severity); !r) return r;
  return jsonr::optional(v, "note", out.note);
}

// Flags are optional, so a reply with only a summary reads as a review with no flags.
dravelle::Status read_json(const jsonr::json& v, RawReview& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::optional(v, "summary", out.summary); !r) return r;
  return jsonr::optional(v, "flags", out.flags);
}

Result<SecReview> parse_security(const Report& report, const SentReport& sent, std::string_view reply,
                                 std::string_view key) {
  // Aliases are replaced before anything else, so ids and the report id are read in their real
  // form.
  const std::string text = unalias_plan(sent.aliases, reply);
  // Before the review is read: a reply to another report is told so even
  // where braces in its prose keep the review from reading.
  if (made_for_other_report(reply_report_id(text), sent.report_id)) return fail(kStaleReview);
  // The review lies between the first '{' and the last '}', so prose around the object is ignored;
  // a reply with no braces, or with '}' before '{', has none.
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first >= last)
    return fail("The reply did not contain a review.");
  auto parsed = jsonr::parse(std::string_view(text).substr(first, last - first + 1));
  RawReview raw;
  if (!parsed || !read_json(*parsed, raw)) return fail("The reply was not in the expected review format.");
  // Reading decoded the reply's escapes: each text is cut with the key hidden first.

  SecReview review;
  std::set<std::string> kept;
  const std::size_t count = std::min(raw.flags.size(), kMaxFlags);
  for (std::size_t n = 0; n < count; ++n) {
    const RawFlag& f = raw.flags[n];
    // An unclear id has no item and is still shown; an id that names no item is dropped and
    // counted.
    const NamedId named = named_id(sent, f.item_id);
    const Item* item = named.unclear ? nullptr : find_item(report, named.id);
    if (!item && !named.unclear) {
      ++review.dropped;
      continue;
    }
    // The second flag for the same named id is skipped, and it is not counted as dropped.
    if (!kept.insert(named.id).second) continue;
    SecFlag flag;
    // Any other severity, or none, becomes "info".
    flag.severity = (f.severity == "info" || f.severity == "warn" || f.severity == "high") ? f.severity : "info";
    flag.note = llm::hidden_first_chars(f.note, key, 300);
    if (item) {
      flag.item_id = item->id;
      flag.name = item->name;
      flag.path = item->path;
      flag.size_bytes = item->size_bytes;
      // The item decides whether it can be ticked, and why not.
      std::tie(flag.can_trash, flag.why_not) = trash_eligibility(*item);
    } else {
      // Shown, so that the person learns why it cannot be ticked.
      flag.item_id = llm::hidden_first_chars(f.item_id, key, 200);
      flag.name = kUnclearName;
      flag.why_not = kUnclearNote;
    }
    review.flags.push_back(std::move(flag));
  }
  // Stable: severity first, then larger size first, and reply order for ties; unclear flags have
  // size 0 and so come last within their severity.
  std::stable_sort(review.flags.begin(), review.flags.end(), [](const SecFlag& a, const SecFlag& b) {
    if (severity_rank(a.severity) != severity_rank(b.severity))
      return severity_rank(a.severity) < severity_rank(b.severity);
    return a.size_bytes > b.size_bytes;
  });
  review.summary = llm::hidden_first_chars(raw.summary, key, 600);
  return review;
}

// Checked in this order: an item that is not moved by its action is refused even when selectable;
// a selectable item is eligible; otherwise the blocked reason, if there is one, is shown.
std::pair<bool, std::string> trash_eligibility(const Item& item) {
  if (!moves_by_action(item)) return {false, "This one is not moved to the Trash by this app."};
  if (item.selectable) return {true, ""};
  if (item.blocked_reason) return {false, "Protected: " + *item.blocked_reason};
  return {false, "Dravelle will not clean this one."};
}

// Ids in the sorted flag order; these are the ids a later tick must match.
std::vector<std::string> flagged_ids(const SecReview& review) {
  std::vector<std::string> out;
  out.reserve(review.flags.size());
  for (const auto& f : review.flags) out.push_back(f.item_id);
  return out;
}

Result<PlanReview> security_trash_review(const Report& report, const SentReport& sent,
                                         const std::vector<std::string>& flagged,
                                         const std::vector<std::string>& ticked) {
  if (ticked.empty()) return fail("Tick at least one folder first.");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Repeats are removed first, keeping the first order, so they do not count toward the limit.
  for (const auto& id : ticked)
    if (seen.insert(id).second) ids.push_back(id);
  if (ids.size() > kMaxTicked)
    return fail("Too many folders at once (the limit is " + std::to_string(kMaxTicked) + "). Tick fewer.");
  // Every tick must be the id of a flag; ids of unclear flags still match, as they are shown with
  // their flags.
  for (const auto& id : ids)
    if (std::find(flagged.begin(), flagged.end(), id) == flagged.end())
      return fail("That folder was not in the security review (" + first_chars(id, 80) + "). Run the review again.");

  // The ticks become an ordinary plan, so the one plan review decides what may move.
  ojson plan = ojson::array();
  // An id with no item is still proposed as "trash", leaving its refusal to the plan review; an
  // item whose action does not move is proposed as "refuse".
  for (const auto& id : ids) {
    const Item* item = find_item(report, id);
    plan.push_back({{"item_id", id},
                    {"action", !item || moves_by_action(*item) ? "trash" : "refuse"},
                    {"risk", "medium"},
                    {"reason", "You ticked it in the security review."}});
  }
  // The ticks are ids of flags, real ones or those standing for more than one
  // item, and name no other report: no aliases, no report id.
  return review_plan(report, SentReport{"", {}, sent.shown_ids}, jsonr::dump(plan));
}

Result<SecTrash> security_trash(const std::filesystem::path& home, const std::vector<Rule>& rules,
                                const Report& report, const SentReport& sent, const std::vector<std::string>& flagged,
                                const std::vector<std::string>& ticked, bool confirmed, const Options& base,
                                const Trasher& trasher, const CleanProgressFn& progress,
                                const std::atomic<bool>& cancel) {
  // Nothing is reviewed or moved without confirmation.
  if (!confirmed) return fail("Moving to the Trash needs your confirmation.");
  auto review = security_trash_review(report, sent, flagged, ticked);
  if (!review) return fail(review.error());

  SecTrash out;
  out.review = std::move(*review);
  // Nothing proposed means nothing to run: the result carries only the refusal text.
  if (out.review.propose_ids.empty()) {
    out.result.refused_all = "None of the ticked folders can be moved. Protected folders are never touched.";
    return out;
  }
  Options options = base;
  // Only the proposed ids get an explicit yes; the confirmation checks of execute_with are turned
  // off, so the confirmed argument above is the only one asked for here.
  options.explicit_yes = out.review.propose_ids;
  options.dry_run = false;
  options.confirm_large = false;
  options.confirm_empty_trash = false;
  out.result = execute_with(home, rules, report, out.review.propose_ids, options, trasher, progress, cancel);
  return out;
}

}  // namespace dravelle::ai
