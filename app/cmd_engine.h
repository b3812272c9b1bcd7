// The commands on the main road: cancel, scan, clean and undo, the step after every scan and the progress events.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clean.h"
#include "dispatch.h"
#include "scan.h"
#include "store.h"

namespace dravelle::app {

// The answer of `clean`.
struct CleanOut {
  std::optional<std::string> cleanup_id;  // none for a dry run and for a run that produced nothing
  RunResult result;
  bool dry_run = false;
};

// The answer of `undo`.
struct UndoOut {
  std::vector<std::string> restored;
  std::vector<std::pair<std::string, std::string>> failed;  // written as [original, reason]
};

void to_json(nlohmann::ordered_json& j, const CleanOut& v);
void to_json(nlohmann::ordered_json& j, const UndoOut& v);

// Progress callbacks that send each record as one event ("scan-progress",
// "clean-progress"); a failing sink is ignored and the job goes on.
ScanProgressFn scan_progress_to(EventSink& events);
CleanProgressFn clean_progress_to(EventSink& events);

// After a successful scan: growth against the last snapshot (kept in `shared`),
// the new snapshot and the status file. Never fails; write errors are dropped.
void after_scan(Shared& shared, const Report& report);

// The history record of a run: id "c" and the epoch seconds, `at` read again
// after the id, copies of the journal and outcomes, nothing undone yet.
store::Cleanup cleanup_record(const RunResult& run);

// Records a run that produced any outcome or journal entry as a new cleanup in
// the history (under an id the history does not hold yet) and rewrites the
// status file. Returns that id, or none when the run had nothing to record.
// Error: the store's text; the moved items then stay in the Trash unrecorded.
Result<std::optional<std::string>> record_run(const RunResult& run);

// `clean` with more ids than the item cap: refused before anything runs or is
// recorded, so one call can never make the history grow without bound.
std::string too_many_items_text();

// Commands (see command_table.cpp for how each runs).
Answer cancel_op(Context& ctx, const Args& args);  // sets the cancel flag; null
Answer scan_disk(Context& ctx, const Args& args);  // Report
Answer clean(Context& ctx, const Args& args);      // CleanOut
Answer undo(Context& ctx, const Args& args);       // UndoOut

}  // namespace dravelle::app
