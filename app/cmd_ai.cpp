/*
 * Builds the AI report and the prompts asked from it. ai_prepare scans under the busy guard, adds
 * large unknown folders and sorts the items by size. It then stores the sent table, cleared flags,
 * the report text and the report itself in Shared. compose and question later read those back to
 * build a prompt for a question kind and transport, and question also hands back the report and
 * table its answer is read through.
 */
#include "cmd_ai.h"

#include <algorithm>

#include "ai_prompt.h"
#include "ai_report.h"
#include "cmd_engine.h"
#include "disk.h"
#include "env.h"
#include "rules.h"
#include "runtime.h"
#include "store.h"

namespace dravelle::app {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const AiPrep& v) {
  j = ojson::object();
  j["report"] = v.report;
  j["prompt"] = v.prompt;
  j["claude_prompt"] = v.claude_prompt;
  j["report_json"] = v.report_json;
  j["unknown_found"] = v.unknown_found;
  j["privacy"] = v.privacy;
}

namespace {

// Only the privacy value "folders" hides; any other value, an empty one included, leaves hiding
// off.
bool hiding(const store::Settings& settings) { return settings.privacy == "folders"; }

}  // namespace

Answer ai_prepare(Context& ctx, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  // Held until ai_prepare returns, so a second scan or clean is refused meanwhile.
  auto guard = BusyGuard::take(ctx.shared);
  if (!guard) return fail(guard.error());
  const auto settings = store::load_settings(data_dir());
  ScanOptions options;
  options.project_roots = settings.project_roots;
  auto rule_list = rules();
  if (!rule_list) return fail(rule_list.error());

  // The scan and the folder search share one job, so that the folders refused
  // to either are noted on the same thread.
  auto scanned = ctx.runtime.blocking([&]() -> Result<Report> {
    const auto h = home();
    auto report = scan_with(h, *rule_list, options, scan_progress_to(ctx.events), ctx.shared.cancel);
    if (!report) return report;
    ai::add_unknown(*report, h, *rule_list, true, ai::kUnknownMinBytes, ctx.shared.cancel);
    // A cancel during the unknown-folder search fails the whole job, so no partial report is
    // stored.
    if (ctx.shared.cancel.load()) return fail("cancelled");
    return report;
  });
  // The outer result fails when the job itself could not run; the inner one carries the scan's own
  // error.
  if (!scanned) return fail(scanned.error());
  if (!*scanned) return fail(scanned->error());
  Report report = std::move(scanned->value());

  // Stable, so items of equal size keep the scan's order, largest first.
  std::stable_sort(report.items.begin(), report.items.end(),
                   [](const Item& a, const Item& b) { return a.size_bytes > b.size_bytes; });
  const auto space = disk::disk_space();
  const bool hide = hiding(settings);
  const std::string report_id = ai::new_report_id();
  const auto h = home();
  std::optional<std::uint64_t> free_bytes, total_bytes;
  // When disk space cannot be read, both figures stay empty and the report text is made without
  // them.
  if (space) {
    free_bytes = space->free_bytes;
    total_bytes = space->total_bytes;
  }
  std::string text = ai::with_report_id(ai::export_report_with(report, free_bytes, total_bytes, hide, h), report_id);

  // Stored first: if this fails, the flags, the report text and the last report all stay as they
  // were.
  if (auto r = ctx.shared.ai_sent.set(AiSent{ai::sent_table(report, report_id, h), report}); !r) return fail(r.error());
  // The flags of an earlier review name items of an earlier report.
  (void)ctx.shared.flagged_ids.set({});

  AiPrep out;
  out.prompt = ai::export_prompt(text);
  out.claude_prompt = ai::web_prompt(text);
  out.unknown_found = static_cast<std::uint64_t>(
      std::count_if(report.items.begin(), report.items.end(), [](const Item& i) { return i.rule == ai::kUnknownRule; }));
  after_scan(ctx.shared, report);
  if (auto r = ctx.shared.report_json.set(text); !r) return fail(r.error());
  if (auto r = ctx.shared.last_report.set(report); !r) return fail(r.error());
  // Moved only after the copies above are stored in Shared.
  out.report = std::move(report);
  out.report_json = std::move(text);
  out.privacy = settings.privacy;
  return ojson(out);
}

namespace {

// compose(), leaving in `report` the stored report, which its answer is checked against.
Result<std::string> compose_from(Shared& shared, const std::string& kind, const std::optional<std::string>& item_id,
                                 const std::string& transport, Report& report) {
  auto stored = shared.last_report.get();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("Build the report first.");
  // Taken out of the copy that get() returned, so the stored report is left in place.
  report = std::move(**stored);
  auto text = shared.report_json.get();
  if (!text) return fail(text.error());
  // Explain reads the stored report, not the text, so an empty text only blocks the other kinds.
  if (text->empty() && kind != "explain") return fail("Build the report first.");

  const bool hide = hiding(store::load_settings(data_dir()));
  if (transport == "vantrel" && kind != "explain") {
    // The compact list is made from the AI report itself, not from a scan
    // since: it then numbers and shows the ids as the report text does, and
    // one table reads a reply to either, however it comes back.
    auto sent = shared.ai_sent.get();
    if (!sent) return fail(sent.error());
    if (!sent->report) return fail("Build the report first.");
    return ai::vantrel_prompt(kind, *sent->report, item_id, hide, home());
  }
  // Reached only for explain over this transport, which uses the stored report rather than the
  // sent one.
  if (transport == "vantrel") return ai::vantrel_prompt(kind, report, item_id, hide, home());
  if (kind == "why") return ai::why_prompt(*text);
  if (kind == "plan") return ai::export_prompt(*text);
  if (kind == "security") return ai::security_prompt(*text);
  if (kind == "explain") {
    if (!item_id) return fail("Choose an item first.");
    return ai::explain_prompt(report, *item_id, hide, home());
  }
  // An empty or unrecognised kind ends here, but only after the report checks above.
  return fail("Unknown question.");
}

}  // namespace

Result<std::string> compose(Shared& shared, const std::string& kind, const std::optional<std::string>& item_id,
                            const std::string& transport) {
  // Discarded; compose_from needs somewhere to leave the report.
  Report report;
  return compose_from(shared, kind, item_id, transport, report);
}

Result<ai::SentReport> sent_report(Shared& shared) {
  // Copies only the table, under the lock.
  auto sent = shared.ai_sent.with([](AiSent& s) { return s.table; });
  if (!sent) return fail(sent.error());
  return std::move(*sent);
}

Result<Question> question(Shared& shared, const std::string& kind, const std::optional<std::string>& item_id,
                          const std::string& transport) {
  Question q;
  auto prompt = compose_from(shared, kind, item_id, transport, q.report);
  if (!prompt) return fail(prompt.error());
  q.prompt = std::move(*prompt);
  // The table is read under a second lock, after the prompt is composed.
  auto sent = sent_report(shared);
  if (!sent) return fail(sent.error());
  q.sent = std::move(*sent);
  return q;
}

Answer ai_compose(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string kind;
  std::optional<std::string> item_id, transport;
  if (auto r = args.need("kind", kind); !r) return fail(r.error());
  if (auto r = args.maybe("itemId", item_id); !r) return fail(r.error());
  if (auto r = args.maybe("transport", transport); !r) return fail(r.error());
  // A missing transport becomes "", which takes the non-vantrel prompts.
  auto prompt = compose(ctx.shared, kind, item_id, transport.value_or(""));
  if (!prompt) return fail(prompt.error());
  return ojson(std::move(*prompt));
}

}  // namespace dravelle::app
