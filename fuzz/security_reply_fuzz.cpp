// Arbitrary security replies: flags name scanned items (or an id that stands for several, never movable) once each, in severity order, and ticking every flag proposes only what may move.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ai_security.h"

namespace {

dravelle::Item item(std::string id, std::string action, std::uint64_t size, bool selectable) {
  dravelle::Item i;
  i.id = std::move(id);
  i.rule = "r";
  i.name = "n";
  i.path = "~/p";
  i.size_bytes = size;
  i.action = std::move(action);
  i.selectable = selectable;
  return i;
}

const dravelle::Report& report() {
  static const dravelle::Report r = [] {
    dravelle::Report r;
    r.items = {item("a", "trash", 10, true), item("b", "trash-children", 20, true),
               item("c", "tool-command", 30, true), item("d", "trash", 40, false),
               item("unknown-large|~/x", "trash", 50, true)};
    r.items.back().rule = "unknown-large";
    // Shown with the user name of the home "/Users/devuser" taken out: one alone, two alike.
    for (const char* id : {"e|~/devuser-e", "f|~/devuser-f", "f|~/<user>-f"}) r.items.push_back(item(id, "trash", 5, true));
    return r;
  }();
  return r;
}

int rank(const std::string& s) { return s == "high" ? 0 : s == "warn" ? 1 : s == "info" ? 2 : -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const dravelle::ai::SentReport sent = dravelle::ai::sent_table(report(), "r1", "/Users/devuser");
  auto review = dravelle::ai::parse_security(report(), sent, text);
  if (!review) return 0;
  // A reply naming another report is never read.
  if (dravelle::ai::made_for_other_report(dravelle::ai::reply_report_id(dravelle::ai::unalias_plan(sent.aliases, text)),
                                          sent.report_id))
    __builtin_trap();
  std::set<std::string> seen;
  int last = 0;
  for (const auto& f : review->flags) {
    const dravelle::Item* found = nullptr;
    for (const auto& i : report().items)
      if (i.id == f.item_id) found = &i;
    const int r = rank(f.severity);
    const auto shown = sent.shown_ids.find(f.item_id);
    const bool unclear = shown != sent.shown_ids.end() && shown->second.empty();
    if ((!found && !unclear) || !seen.insert(f.item_id).second || r < last) __builtin_trap();
    last = r;
    if (unclear ? f.can_trash || f.why_not != dravelle::ai::kUnclearNote
                : f.can_trash != (found->selectable && (found->action == "trash" || found->action == "trash-children")))
      __builtin_trap();
  }
  const auto flagged = dravelle::ai::flagged_ids(*review);
  if (flagged.empty()) return 0;
  auto ticked = dravelle::ai::security_trash_review(report(), sent, flagged, flagged);
  if (!ticked) __builtin_trap();  // at most 9 distinct flags, all flagged
  for (const auto& id : ticked->propose_ids) {
    bool may = false;
    for (const auto& f : review->flags)
      if (f.item_id == id) may = f.can_trash;
    if (!may) __builtin_trap();
  }
  return 0;
}
