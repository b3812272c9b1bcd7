/*
 * Runs an end-to-end self-test of the cleaning pipeline on throwaway files. It writes three small
 * files under a timestamped folder in home's Library/Caches and scans them with a single test
 * rule. It then trashes them through the given Trasher, records the clean in a history kept inside
 * the test folder, undoes it through the given Mover, checks that a repeat undo is refused, and
 * deletes the test folder. Each stage appends a Step with a pass flag and a note, and after the
 * scan every later stage runs even when an earlier one failed, so one run reports every check.
 * format_report turns the resulting step list into the report text with an overall result line.
 */
#include "e2e.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "atomic_file.h"
#include "clean.h"
#include "paths.h"
#include "scan.h"
#include "store.h"

namespace dravelle::e2e {

namespace fs = std::filesystem;

namespace {

// Each fixture file holds 4096 copies of one byte, so Undo can be checked byte for byte and the
// scan total can be compared against 3 * 4096 = 12288.
constexpr std::uint64_t kFileBytes = 4096;
constexpr char kFill = 0x07;
// The three child folders of "free". The scan, trash and undo checks below all expect exactly
// three items, one per name here.
const char* const kNames[] = {"alpha", "beta", "gamma"};

bool write_fill(const fs::path& p) {
  // A new file: nothing that already stands at the name is written through.
  return static_cast<bool>(write_new_file(p, std::string(kFileBytes, kFill), 0666));
}

// Reads the whole file in binary mode and compares it with the expected fill. A missing or
// unopenable file counts as not intact.
bool reads_as_fill(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return got == std::string(kFileBytes, kFill);
}

// File status with links followed; a status that cannot be read counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

// Renders an optional count for a step note: 5 gives "Some(5)" and an unknown count gives "None".
std::string count_text(const std::optional<std::uint64_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

// Errors are discarded. The final step judges the tidy-up afterwards through present() instead.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Builds the rule that scan and execute use for the test. It matches the children of one folder,
// trashes them, and has a minimum age of zero days, since the fixture files are only moments old.
Rule rule(const std::string& id, const fs::path& folder) {
  Rule r;
  r.id = id;
  r.pack = "selftest";
  r.name = "Self-test " + id;
  r.paths = {folder.string()};
  r.match = "children";
  r.verdict = "safe-rebuilds";
  r.action = "trash";
  r.min_age_days = 0;
  r.regen = Regen{"Nothing: throwaway test files", "none"};
  r.explain = "Created by the Dravelle self-test.";
  r.verified = false;
  return r;
}

std::vector<Step> run_e2e(const fs::path& home, const Trasher& trasher, const Mover& mover,
                          const fs::path& trash_folder, const TrashCounter& count_trash) {
  std::vector<Step> steps;
  // A millisecond stamp from epoch_millis() keeps each run's folder distinct. The
  // DravelleSelfTest- prefix is also what the last step checks before deleting the folder
  // recursively.
  const fs::path test = home / "Library" / "Caches" / ("DravelleSelfTest-" + std::to_string(epoch_millis()));
  // "data" is passed to the store as its data directory, so the history written in steps 10 to 12
  // lives inside the test folder.
  const fs::path free = test / "free";
  const fs::path data = test / "data";

  // 1-2. The fixture.
  bool made = true;
  {
    // One error_code serves every call. Each call overwrites it, and the loop stops at the first
    // failure, so a later success cannot hide an earlier error.
    std::error_code ec;
    fs::create_directories(free, ec);
    made = !ec;
    for (const char* name : kNames) {
      if (!made) break;
      fs::create_directory(free / name, ec);
      made = !ec && write_fill(free / name / "file.bin");
    }
  }
  // Any fixture failure ends the run with one failed step, after removing whatever part of the
  // test folder was made. The note is fixed text, not the system error.
  if (!made) {
    steps.push_back({"Create throwaway test files", false, "could not write in ~/Library/Caches"});
    remove_quietly(test);
    return steps;
  }
  steps.push_back({"Create throwaway test files", true, display(test, home)});

  // 3-4. Scan with the one test rule.
  const std::vector<Rule> rules{rule("selftest-free", free)};
  // A cancel flag that nothing sets, shared by the scan and the clean, so neither stops partway.
  const std::atomic<bool> never{false};
  auto scanned = scan_with(home, rules, ScanOptions{}, [](const Progress&) {}, never);
  // A failed scan also ends the run early: its error text becomes the note and the test folder is
  // removed first.
  if (!scanned) {
    steps.push_back({"Scan", false, scanned.error()});
    remove_quietly(test);
    return steps;
  }
  const Report& report = *scanned;
  std::vector<std::string> ids;
  // Only selectable items from the test rule are passed on. Their ids are what execute_with
  // cleans, and there must be exactly 3 of them.
  for (const auto& item : report.items) {
    if (item.rule == "selftest-free" && item.selectable) ids.push_back(item.id);
  }
  // The byte check accepts any total of at least 12288 (3 * 4096) rather than demanding an exact
  // figure.
  steps.push_back({"Scan finds the 3 test items", ids.size() == 3 && report.total_bytes >= 3 * kFileBytes,
                   std::to_string(ids.size()) + " selectable, " + std::to_string(report.total_bytes) +
                       " bytes total"});

  // 5-7. Clean through the given Trasher.
  const auto before = count_trash();
  // The Trash count was read just above, before anything is trashed, so step 9 can look for a rise
  // of 3.
  Options options;
  options.max_bytes = kMaxBytes;
  options.max_items = kMaxItems;
  const RunResult run = execute_with(home, rules, report, ids, options, trasher, [](const ExecProgress&) {}, never);
  bool all_gone = true;
  // Success is judged from the disk, not from the run result. Every item folder must be gone from
  // "free", and the journal must hold exactly 3 entries.
  for (const char* name : kNames) all_gone = all_gone && !present(free / name);
  steps.push_back({"Move to Trash: all 3 items leave their folder", all_gone && run.journal.size() == 3,
                   std::to_string(run.journal.size()) + " journaled, " + std::to_string(run.bytes_moved) + " bytes"});

  // 8. Exact landing places.
  bool exact = true;
  // Every journal entry needs a non-empty landing path inside trash_folder. The note shows the
  // first landing path, or is empty when the journal is empty.
  for (const auto& e : run.journal) exact = exact && !e.trashed.empty() && at_or_below(e.trashed, trash_folder);
  steps.push_back({"Every item has an exact Trash location (needed for Undo)", exact,
                   run.journal.empty() ? std::string() : run.journal.front().trashed});

  // 9. Really in the Trash: Finder's count, or the landing places read directly.
  const auto after = count_trash();
  // Counts the journal's landing paths that can still be seen directly on disk.
  std::size_t readable = 0;
  for (const auto& e : run.journal) {
    if (!e.trashed.empty() && entry_exists(e.trashed)) ++readable;
  }
  // Proof by count needs both counts known and a rise of at least 3. For example, 5 -> 8 passes,
  // while 5 -> 7 or 5 -> unknown fails. Failing that, the step still passes if all 3 landing
  // places are readable directly.
  const bool counted = before && after && *after >= *before + 3;
  steps.push_back({"The items are really in the Trash", counted || readable == 3,
                   "Finder count " + count_text(before) + " -> " + count_text(after) + "; " +
                       std::to_string(readable) +
                       " readable directly (macOS may hide the Trash without Full Disk Access)"});

  // 10. The test's own history, never the user's.
  store::Cleanup cleanup;
  // mark_undone in step 12 finds this record by the same fixed id.
  cleanup.id = "selftest-cleanup";
  cleanup.at = 1;
  cleanup.bytes_moved = run.bytes_moved;
  cleanup.entries = run.journal;
  cleanup.outcomes = run.outcomes;
  // The check below requires a successful save, and a reloaded history whose first record holds
  // all 3 journal entries.
  const bool saved = store::add_cleanup(data, cleanup).ok();
  {
    const auto history = store::load_history(data);
    steps.push_back({"History records the clean", saved && !history.empty() && history.front().entries.size() == 3,
                     "saved and reloaded"});
  }

  // 11. Undo.
  const UndoResult undone = undo_entries(home, run.journal, trash_folder, mover);
  // Undo works from the journal, so an entry without a landing path cannot come back and instead
  // lands in undone.failed with a reason. The check reads each file's contents, not just whether
  // it exists.
  bool intact = true;
  for (const char* name : kNames) intact = intact && reads_as_fill(free / name / "file.bin");
  std::string reasons;
  // Joins the failure reasons with "; ", so three failures with reason r give "r; r; r".
  for (const auto& [original, why] : undone.failed) reasons += (reasons.empty() ? "" : "; ") + why;
  steps.push_back({"Undo puts all 3 items back, contents intact", undone.restored.size() == 3 && intact,
                   undone.failed.empty() ? std::string("restored") : reasons});

  // 12. The undo in the history.
  const bool marked = store::mark_undone(data, "selftest-cleanup", undone.restored).ok();
  {
    // After mark_undone, the reloaded first record must list 3 undone entries.
    const auto history = store::load_history(data);
    steps.push_back({"History records the undo", marked && !history.empty() && history.front().undone.size() == 3,
                     "3 undone"});
  }

  // 13. A second undo must refuse every entry.
  const UndoResult again = undo_entries(home, run.journal, trash_folder, mover);
  // Runs Undo a second time on the same journal. The step passes only if nothing is restored and
  // all 3 entries fail.
  steps.push_back({"A second Undo is refused safely (nothing duplicated)",
                   again.restored.empty() && again.failed.size() == 3,
                   std::to_string(again.failed.size()) + " refused"});

  // 14. Only the test's own folder is removed; the Trash is left as it is.
  if (test.filename().string().starts_with("DravelleSelfTest-")) remove_quietly(test);
  // The prefix guard confines the recursive delete to a folder this test named. The step passes
  // only when that folder no longer exists.
  steps.push_back({"Clean up the test folder (Trash is never emptied)", !present(test), "removed"});
  return steps;
}

FormattedReport format_report(const std::string& version, const std::vector<Step>& steps) {
  // Starts false for an empty list, so a run with no steps is reported as FAIL.
  bool passed = !steps.empty();
  for (const auto& s : steps) passed = passed && s.pass;
  std::string text = "Dravelle " + version + " self-test\nRESULT: " + (passed ? "PASS" : "FAIL") + "\n\n";
  for (const auto& s : steps) {
    // Each step becomes "[PASS] name" or "[FAIL] name", followed by its note on the next line
    // indented seven spaces. An empty note still gets its own line.
    text += std::string("[") + (s.pass ? "PASS" : "FAIL") + "] " + s.name + "\n       " + s.note + "\n";
  }
  return {text, passed};
}

}  // namespace dravelle::e2e
