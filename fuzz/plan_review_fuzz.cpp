// Arbitrary plan replies: only selectable scanned items are ever proposed, once each, ids that stand for several items never, and the counts add up.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ai_plan.h"

namespace {

dravelle::Item item(std::string id, std::string rule, std::uint64_t size, bool selectable) {
  dravelle::Item i;
  i.id = std::move(id);
  i.rule = std::move(rule);
  i.name = "n";
  i.path = "~/p";
  i.size_bytes = size;
  i.action = "trash";
  i.selectable = selectable;
  return i;
}

const dravelle::Report& report() {
  static const dravelle::Report r = [] {
    dravelle::Report r;
    r.items = {item("npm|~/.npm", "npm", 10, true), item("unknown-large|~/Big \"q\" \\", "unknown-large", 20, true),
               item("keep|~/k", "keep", 30, false), item("unity-project-library|~/G/Library", "u", 40, true),
               item("unknown-large|~/hidden-folder|#1", "unknown-large", UINT64_MAX, false),
               item("a", "a", UINT64_MAX - 5, true),
               // Shown with the user name of the home "/Users/devuser" taken out: one alone, two alike.
               item("npm|~/devuser-npm", "npm", 7, true), item("c|~/devuser-c", "c", 8, true),
               item("c|~/<user>-c", "c", 9, true)};
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dravelle::ai::reply_report_id(text);
  static const dravelle::ai::SentReport sent = dravelle::ai::sent_table(report(), "r1", "/Users/devuser");
  auto review = dravelle::ai::review_plan(report(), sent, text);
  if (!review) return 0;
  // A plan naming another report is never read.
  if (dravelle::ai::made_for_other_report(dravelle::ai::plan_report_id(dravelle::ai::unalias_plan(sent.aliases, text)),
                                          sent.report_id))
    __builtin_trap();
  if (review->entries.size() > 500) __builtin_trap();
  std::set<std::string> proposed;
  std::uint64_t bytes = 0, rejected = 0;
  for (const auto& e : review->entries) {
    if (e.status == "rejected") ++rejected;
    // An id that several ids are shown as is refused as such, never proposed.
    const auto shown = sent.shown_ids.find(e.item_id);
    const bool unclear = shown != sent.shown_ids.end() && shown->second.empty();
    if (e.note == dravelle::ai::kUnclearNote && !(unclear && e.status == "rejected")) __builtin_trap();
    if (unclear && e.status == "propose") __builtin_trap();
    if (e.status != "propose") continue;
    bool selectable = false;
    for (const auto& i : report().items)
      if (i.id == e.item_id) selectable = i.selectable;
    if (!selectable || !proposed.insert(e.item_id).second) __builtin_trap();
    bytes = e.size_bytes > UINT64_MAX - bytes ? UINT64_MAX : bytes + e.size_bytes;
  }
  if (proposed.size() != review->propose_ids.size() || bytes != review->propose_bytes ||
      rejected != review->rejected)
    __builtin_trap();
  return 0;
}
