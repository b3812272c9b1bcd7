/*
 * Runs the main commands: cancel, scan, clean and undo. scan_disk and clean take the busy guard
 * from Shared and run the engine on ctx.runtime.blocking. Their progress callbacks turn each
 * record into an event, and they read the shared cancel flag that cancel_op sets. A successful
 * scan goes through after_scan for growth, snapshot and status before it is kept as last_report. A
 * real clean runs against that stored report and records the result through record_run, whose id
 * undo later looks up. A real clean and undo also hold the Trash guard.
 */
#include "cmd_engine.h"

#include <algorithm>
#include <optional>

#include "disk.h"
#include "env.h"
#include "growth.h"
#include "mactrash.h"
#include "rules.h"
#include "runtime.h"
#include "status.h"
#include "store.h"
#include "undo.h"

namespace dravelle::app {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const CleanOut& v) {
  j = ojson::object();
  // jsonr::or_null writes null for a dry run or for a run that recorded nothing.
  j["cleanup_id"] = jsonr::or_null(v.cleanup_id);
  j["result"] = v.result;
  j["dry_run"] = v.dry_run;
}

void to_json(ojson& j, const UndoOut& v) {
  j = ojson::object();
  j["restored"] = v.restored;
  ojson failed = ojson::array();
  // Each failure is written as a two-element array [original, reason].
  for (const auto& [original, reason] : v.failed) failed.push_back(ojson::array({original, reason}));
  j["failed"] = std::move(failed);
}

ScanProgressFn scan_progress_to(EventSink& events) {
  // The sink is captured by reference, so it must outlive the job that calls this callback.
  return [&events](const Progress& p) {
    try {
      events.emit("scan-progress", ojson(p));
    } catch (...) {
      // A page that cannot be told must not stop the scan.
    }
  };
}

CleanProgressFn clean_progress_to(EventSink& events) {
  return [&events](const ExecProgress& p) {
    try {
      events.emit("clean-progress", ojson(p));
    } catch (...) {
    }
  };
}

void after_scan(Shared& shared, const Report& report) {
  const auto dir = data_dir();
  auto space = disk::disk_space();
  auto previous = growth::load_snapshot(dir);
  std::optional<growth::Growth> grew;
  // With no earlier snapshot `grew` stays empty, and setting it clears any growth from a previous
  // scan.
  if (previous) grew = growth::compare(*previous, report, now());
  (void)shared.growth.set(std::move(grew));  // a poisoned lock only skips the growth
  std::optional<std::uint64_t> free_bytes;
  if (space) free_bytes = space->free_bytes;
  (void)growth::save_snapshot(dir, growth::snapshot_of(report, now(), free_bytes));
  write_status();
}

Result<std::optional<std::string>> record_run(const RunResult& run) {
  // A run with neither outcomes nor journal entries adds no history entry and leaves the status
  // file alone.
  if (run.outcomes.empty() && run.journal.empty()) return std::optional<std::string>();
  auto saved = store::record_cleanup(data_dir(), cleanup_record(run));
  if (!saved) return fail(saved.error());
  write_status();
  return std::optional<std::string>(std::move(*saved));
}

store::Cleanup cleanup_record(const RunResult& run) {
  store::Cleanup c;
  c.id = "c" + std::to_string(now());
  c.at = now();
  c.bytes_moved = run.bytes_moved;
  c.entries = run.journal;
  c.outcomes = run.outcomes;
  return c;
}

std::string too_many_items_text() {
  return "Too many items at once (the limit is " + std::to_string(kMaxItems) + "). Choose fewer.";
}

Answer cancel_op(Context& ctx, const Args&) {
  ctx.shared.cancel.store(true);
  return ojson(nullptr);
}

Answer scan_disk(Context& ctx, const Args&) {
  // Checked before the guard is taken, so a missing home fails without ever marking the app busy.
  if (auto h = require_home(); !h) return fail(h.error());
  auto guard = BusyGuard::take(ctx.shared);
  if (!guard) return fail(guard.error());
  ScanOptions options;
  options.project_roots = store::load_settings(data_dir()).project_roots;
  auto rule_list = rules();
  if (!rule_list) return fail(rule_list.error());

  // blocking wraps the scan's own Result, so there are two error layers: the job and the scan.
  auto scanned = ctx.runtime.blocking([&] {
    return scan_with(home(), *rule_list, options, scan_progress_to(ctx.events), ctx.shared.cancel);
  });
  if (!scanned) return fail(scanned.error());  // the job itself failed
  if (!*scanned) return fail(scanned->error());
  const Report& report = scanned->value();

  after_scan(ctx.shared, report);
  // If this lock is poisoned the snapshot and status are already written, but the caller gets an
  // error and no report is kept.
  if (auto kept = ctx.shared.last_report.set(report); !kept) return fail(kept.error());
  return ojson(report);
}

Answer clean(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::vector<std::string> ids, explicit_yes;
  bool dry_run = false, confirm_large = false;
  // All four arguments are required; any missing or mistyped one fails before the guard is taken.
  if (auto r = args.need("ids", ids); !r) return fail(r.error());
  if (auto r = args.need("dryRun", dry_run); !r) return fail(r.error());
  if (auto r = args.need("explicitYes", explicit_yes); !r) return fail(r.error());
  if (auto r = args.need("confirmLarge", confirm_large); !r) return fail(r.error());
  // Every id, known or not, ends as an outcome in the history: the cap bounds them all.
  if (ids.size() > kMaxItems) return fail(too_many_items_text());

  // The busy guard is taken before the Trash guard, and both are held until the answer returns.
  auto guard = BusyGuard::take(ctx.shared);
  if (!guard) return fail(guard.error());
  // A preview moves nothing, so it may run while the Trash empties.
  std::optional<TrashGuard> trash;
  if (!dry_run) {
    auto held = TrashGuard::move(ctx.shared);
    if (!held) return fail(held.error());
    trash.emplace(std::move(*held));
  }
  auto stored = ctx.shared.last_report.get();
  if (!stored) return fail(stored.error());
  // Clean works only from the report of a previous scan; the ids are matched against it, not
  // against a new scan.
  if (!*stored) return fail("Scan first, then choose what to clean.");
  const Report report = std::move(**stored);

  const auto settings = store::load_settings(data_dir());
  auto rule_list = rules();
  if (!rule_list) return fail(rule_list.error());

  Options options;
  options.explicit_yes = explicit_yes;
  options.project_roots = settings.project_roots;
  options.max_bytes = kMaxBytes;
  options.max_items = kMaxItems;
  options.dry_run = dry_run;
  options.confirm_large = confirm_large;
  // This command never lets the engine empty the Trash.
  options.confirm_empty_trash = false;

  auto ran = ctx.runtime.blocking([&] {
    const auto h = home();
    mactrash::MacTrash trasher(h);
    return execute_with(h, *rule_list, report, ids, options, trasher, clean_progress_to(ctx.events),
                        ctx.shared.cancel);
  });
  if (!ran) return fail(ran.error());

  CleanOut out{std::nullopt, std::move(*ran), dry_run};
  // A dry run is never recorded, so its cleanup_id stays null.
  if (!dry_run) {
    auto recorded = record_run(out.result);
    if (!recorded) return fail(recorded.error());
    out.cleanup_id = std::move(*recorded);
  }
  return ojson(out);
}

Answer undo(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string cleanup_id;
  std::optional<std::vector<std::string>> only;
  if (auto r = args.need("cleanupId", cleanup_id); !r) return fail(r.error());
  if (auto r = args.maybe("only", only); !r) return fail(r.error());
  // Only the Trash guard is taken, so an undo can run while a scan holds the busy guard.
  auto trash = TrashGuard::move(ctx.shared);
  if (!trash) return fail(trash.error());

  auto done = ctx.runtime.blocking([&]() -> Answer {
    const auto h = home();
    const auto dir = data_dir();
    const auto history = store::load_history(dir);
    auto found = std::find_if(history.begin(), history.end(),
                              [&](const store::Cleanup& c) { return c.id == cleanup_id; });
    if (found == history.end()) return fail("That cleanup is no longer in the history.");

    auto listed = [](const std::vector<std::string>& list, const std::string& path) {
      return std::find(list.begin(), list.end(), path) != list.end();
    };
    std::vector<JournalEntry> chosen;
    for (const auto& e : found->entries) {
      // Entries already marked undone are skipped, so repeating an undo does not restore an item
      // twice; an `only` list limits the rest to the originals it names.
      if (listed(found->undone, e.original)) continue;
      if (only && !listed(*only, e.original)) continue;
      chosen.push_back(e);
    }

    mactrash::FinderMover mover;
    // Restores from the .Trash folder in the home folder, and returns what was restored and what
    // failed, with a reason for each failure.
    auto result = undo_entries(h, chosen, h / ".Trash", mover);
    // Failing here leaves the items back in place while the history does not know it.
    if (auto marked = store::mark_undone(dir, cleanup_id, result.restored); !marked) return fail(marked.error());
    return ojson(UndoOut{std::move(result.restored), std::move(result.failed)});
  });
  if (!done) return fail(done.error());
  return std::move(*done);
}

}  // namespace dravelle::app
