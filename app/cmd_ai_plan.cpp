#include "cmd_ai_plan.h"

#include <system_error>

#include "ai_handoff.h"
#include "ai_prompt.h"
#include "ai_security.h"
#include "cmd_ai.h"
#include "cmd_engine.h"
#include "env.h"
#include "growth.h"
#include "mactrash.h"
#include "paths.h"
#include "rules.h"
#include "runtime.h"
#include "status.h"
#include "store.h"
#include "system_open.h"

namespace dravelle::app {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const SecTrashOut& v) {
  j = ojson::object();
  j["cleanup_id"] = jsonr::or_null(v.cleanup_id);
  j["result"] = v.result;
  j["dry_run"] = v.dry_run;
  j["review"] = v.review;
}

void to_json(ojson& j, const Handoff& v) {
  j = ojson::object();
  j["folder"] = v.folder;
  j["clipboard"] = v.clipboard;
  j["plain"] = v.plain;
}

Answer ai_review(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string text;
  if (auto r = args.need("text", text); !r) return fail(r.error());
  auto stored = ctx.shared.last_report.get();  // a copy: the lock is held only while copying
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("Build the report first, then check the plan.");

  // Aliases mean what the report text showed, whatever was scanned since.
  auto sent = sent_report(ctx.shared);
  if (!sent) return fail(sent.error());
  auto review = ai::review_plan(**stored, *sent, text);
  if (!review) return fail(review.error());
  if (growth::stamp_plan(data_dir(), now(), review->propose_ids.size(), review->propose_bytes)) write_status();
  return ojson(*review);
}

Answer security_trash(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::vector<std::string> ids;
  bool confirm = false;
  if (auto r = args.need("ids", ids); !r) return fail(r.error());
  if (auto r = args.need("confirm", confirm); !r) return fail(r.error());

  auto guard = BusyGuard::take(ctx.shared);
  if (!guard) return fail(guard.error());
  auto trash = TrashGuard::move(ctx.shared);
  if (!trash) return fail(trash.error());
  auto stored = ctx.shared.last_report.get();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("Build the report and run the security review first.");
  const Report report = std::move(**stored);
  auto flagged = ctx.shared.flagged_ids.get();
  if (!flagged) return fail(flagged.error());
  if (flagged->empty()) return fail("Run the security review first. Only folders it flagged can be ticked.");
  // The flags were read through this table; the ticks are read through it again.
  auto sent = sent_report(ctx.shared);
  if (!sent) return fail(sent.error());

  const auto settings = store::load_settings(data_dir());
  auto rule_list = rules();
  if (!rule_list) return fail(rule_list.error());
  // The same caps as an ordinary clean.
  Options base;
  base.project_roots = settings.project_roots;
  base.max_bytes = kMaxBytes;
  base.max_items = kMaxItems;

  auto ran = ctx.runtime.blocking([&] {
    const auto h = home();
    mactrash::MacTrash trasher(h);
    return ai::security_trash(h, *rule_list, report, *sent, *flagged, ids, confirm, base, trasher,
                              clean_progress_to(ctx.events), ctx.shared.cancel);
  });
  if (!ran) return fail(ran.error());  // the job itself failed
  if (!*ran) return fail(ran->error());

  SecTrashOut out{std::nullopt, std::move(ran->value().result), false, std::move(ran->value().review)};
  // Recorded exactly as a clean records its run, so undo and history treat it alike.
  auto recorded = record_run(out.result);
  if (!recorded) return fail(recorded.error());
  out.cleanup_id = std::move(*recorded);
  return ojson(out);
}

Answer ai_handoff_save(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string prompt, report_json;
  if (auto r = args.need("prompt", prompt); !r) return fail(r.error());
  if (auto r = args.need("reportJson", report_json); !r) return fail(r.error());
  auto saved = ai::save_handoff(home(), prompt, report_json);
  if (!saved) return fail(saved.error());
  // The next plan file is new even with the size and time of one reported
  // before; a poisoned stamp only stays as it was.
  (void)ctx.shared.plan_seen.set(std::nullopt);
  return ojson(Handoff{saved->string(), ai::file_prompt(std::string("~/") + ai::kHandoffName, prompt),
                       ai::web_prompt(report_json)});
}

Answer ai_handoff_plan(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  auto text = ai::load_handoff_plan(home());
  if (!text) return fail(text.error());
  return ojson(std::move(*text));
}

Answer ai_handoff_open(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  const auto dir = ai::handoff_dir(home());
  std::error_code ec;
  // Here a link to a folder counts: opening only shows it.
  if (!std::filesystem::is_directory(dir, ec)) return fail("Nothing saved yet.");
  if (auto opened = system_open({dir.string()}); !opened) return fail(opened.error());
  return ojson(nullptr);
}

Answer ai_plan_poll(Context& ctx, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  auto sent = sent_report(ctx.shared);
  if (!sent) return fail(sent.error());
  const std::string& report_id = sent->report_id;
  // No AI report since launch: there is nothing a plan could be for.
  if (report_id.empty()) return ojson(ai::PlanPoll{"none", std::nullopt});
  auto polled = ctx.shared.plan_seen.with([&](std::optional<ai::PlanStamp>& seen) {
    return ai::poll_plan(home(), report_id, seen, epoch_millis());
  });
  if (!polled) return fail(polled.error());
  return ojson(*polled);
}

}  // namespace dravelle::app
