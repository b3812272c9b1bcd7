/*
 * Runs a clean: execute_with matches the chosen ids against the report, refuses the whole run when
 * the summed sizes or the item count pass the caps without confirm_large, then hands each item in
 * order to run_item with the cancel flag read once for it. run_item checks everything again at
 * move time: the rule, the verdict and the explicit yes, that the path still exists and still
 * resolves where the scan saw it, the rule's roots and the protected places. Only then does it
 * move the item, or each entry listed in it, through the Trasher. The device and inode are read
 * before each move and compared at the landing place; a mismatch is renamed straight back. The
 * to_json and read_json pairs give the stored forms that the history writes and reads.
 */
#include "clean.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "paths.h"
#include "process.h"
#include "project_roots.h"
#include "protection.h"

namespace dravelle {

namespace fs = std::filesystem;

// ordered_json keeps keys in insertion order, so this order is the stored text byte for byte; the
// tests compare the whole dumped string.
void to_json(nlohmann::ordered_json& j, const Outcome& v) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = v.item_id;
  j["status"] = v.status;
  j["detail"] = v.detail;
  j["bytes"] = v.bytes;
}

// dev and ino are written only when present, so an entry without an identity keeps the older
// four-key shape. Each one is checked on its own.
void to_json(nlohmann::ordered_json& j, const JournalEntry& v) {
  j = nlohmann::ordered_json::object();
  j["original"] = v.original;
  j["item_id"] = v.item_id;
  j["trashed"] = v.trashed;
  j["bytes"] = v.bytes;
  if (v.dev) j["dev"] = *v.dev;
  if (v.ino) j["ino"] = *v.ino;
}

// refused_all goes through jsonr::or_null; the tests expect null when the run was not refused.
void to_json(nlohmann::ordered_json& j, const RunResult& v) {
  j = nlohmann::ordered_json::object();
  j["outcomes"] = nlohmann::ordered_json::array();
  for (const auto& o : v.outcomes) j["outcomes"].push_back(o);
  j["journal"] = nlohmann::ordered_json::array();
  for (const auto& e : v.journal) j["journal"].push_back(e);
  j["refused_all"] = jsonr::or_null(v.refused_all);
  j["bytes_moved"] = v.bytes_moved;
}

void to_json(nlohmann::ordered_json& j, const ExecProgress& v) {
  j = nlohmann::ordered_json::object();
  j["done"] = v.done;
  j["total"] = v.total;
  j["item_id"] = v.item_id;
  j["name"] = v.name;
  j["status"] = v.status;
}

// Reads into a local and assigns only at the end, so `out` is left unchanged when any key is
// missing or of the wrong type.
Status read_json(const jsonr::json& v, Outcome& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  Outcome o;
  if (auto r = jsonr::required(v, "item_id", o.item_id); !r) return r;
  if (auto r = jsonr::required(v, "status", o.status); !r) return r;
  if (auto r = jsonr::required(v, "detail", o.detail); !r) return r;
  if (auto r = jsonr::optional(v, "bytes", o.bytes); !r) return r;
  out = std::move(o);
  return {};
}

// Only original and item_id are required; a missing trashed stays "", bytes 0 and dev/ino absent,
// which is how older history records read back.
Status read_json(const jsonr::json& v, JournalEntry& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  JournalEntry e;
  if (auto r = jsonr::required(v, "original", e.original); !r) return r;
  if (auto r = jsonr::required(v, "item_id", e.item_id); !r) return r;
  if (auto r = jsonr::optional(v, "trashed", e.trashed); !r) return r;
  if (auto r = jsonr::optional(v, "bytes", e.bytes); !r) return r;
  if (auto r = jsonr::optional(v, "dev", e.dev); !r) return r;
  if (auto r = jsonr::optional(v, "ino", e.ino); !r) return r;
  out = std::move(e);
  return {};
}

// lstat, not stat, so a link is identified as the link itself; its target is not used. Both fields
// are widened to 64 bits, matching the journal's stored form.
std::optional<Identity> identity_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// With both fields absent, any identity matches. With only one present, the absent optional
// compares unequal to a value, so half an identity never matches: dev=5 with no ino against {5, 9}
// gives false.
bool recorded_as(const JournalEntry& e, const Identity& found) {
  if (!e.dev && !e.ino) return true;
  return e.dev == found.first && e.ino == found.second;
}

namespace {

// Fixed refusal texts; kSwappedStuck has the landing path appended so that the user can find the
// thing in the Trash.
constexpr const char* kOverCap = "over the safety cap: confirm to continue";
constexpr const char* kChanged = "changed since the scan";
constexpr const char* kSwappedBack = "changed while it was being moved; it was put back";
constexpr const char* kSwappedStuck = "changed while it was being moved and could not be put back; it is in the Trash at ";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// bytes defaults to 0, so only outcomes built with a measured total carry a size.
Outcome make(const Item& item, std::string status, std::string detail, std::uint64_t bytes = 0) {
  return Outcome{item.id, std::move(status), std::move(detail), bytes};
}

// The entries of a folder in the order the system lists them; a folder that
// cannot be listed gives none, and an unreadable entry ends the listing.
std::vector<fs::path> list_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// One item; `cancelled` is the cancel flag as read once before it.
Outcome run_item(const fs::path& home, const std::vector<Rule>& rules, const Item& item, const Options& options,
                 const Trasher& trasher, bool cancelled, std::vector<JournalEntry>& journal) {
  // Checked before any lookup, so a cancelled item gets this outcome even when its rule is gone or
  // its path has vanished.
  if (cancelled) return make(item, "skipped", "cancelled before this item");

  // The first rule whose id equals the item's rule; the report's rule name is not trusted to exist
  // any more.
  auto rule_it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == item.rule; });
  if (rule_it == rules.end()) return make(item, "refused", "no rule");
  const Rule& rule = *rule_it;

  // A yes counts only for this exact item id; a yes for another item of the same rule does not
  // carry over.
  const bool yes = contains(options.explicit_yes, item.id);
  // ai-unknown needs a per-item yes whatever the verdict is.
  if (rule.match == "ai-unknown" && !yes)
    return make(item, "refused", "unknown folders need your explicit yes for each one");
  // "blocked" is refused even with a yes; "keep" needs one. Both give the same detail text.
  if ((rule.verdict == "keep" && !yes) || rule.verdict == "blocked")
    return make(item, "refused", "kept item needs an explicit yes");

  // symlink_status does not follow links, so a link is judged and moved as itself; any error to
  // read it also ends as skipped.
  const fs::path p = expand(item.path, home);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return make(item, "skipped", "no longer exists");

  const auto resolved = resolve_for_protection(p);
  // When the path cannot be resolved, the item is refused rather than skipped: it exists, but
  // where it leads is unknown.
  if (!resolved) return make(item, "refused", "cannot resolve path");
  // A folder above the item swapped for a link since the scan would carry the
  // roots along with it; the item must still be the place the scan measured.
  if (item.resolved && *resolved != *item.resolved) return make(item, "refused", kChanged);

  // The roots the item must lie at or below, together with the extra paths passed to the
  // protection check.
  const RuleRoots rr = rule_roots(rule, home, options.project_roots);
  auto within_roots = [&](const fs::path& resolved) {
    return std::any_of(rr.roots.begin(), rr.roots.end(), [&](const fs::path& r) { return at_or_below(resolved, r); });
  };
  // Only for ai-unknown: selecting a root itself would move the rule's whole folder, not one
  // unknown item in it.
  if (rule.match == "ai-unknown" &&
      std::any_of(rr.roots.begin(), rr.roots.end(), [&](const fs::path& r) { return *resolved == r; }))
    return make(item, "refused", "that is the rule's own folder, not an item in it");
  if (!within_roots(*resolved)) return make(item, "refused", "outside the rule's root");

  // The root check above has run, but the protection check below has not. Dry run is tested after
  // the confirm, so a dry run without the confirm is still refused.
  if (rule.action == "empty-trash") {
    if (!options.confirm_empty_trash) return make(item, "refused", "Empty Trash needs a confirm");
    if (options.dry_run) return make(item, "would-empty", "");
    std::error_code rec;
    // st comes from symlink_status, so a link to a folder is not a directory here; remove deletes
    // the link, and remove_all empties only a real folder.
    if (st.type() == fs::file_type::directory)
      fs::remove_all(p, rec);
    else
      fs::remove(p, rec);
    // The detail is the item's report path, in "~/" form when the report used it.
    return make(item, rec ? "failed" : "emptied", item.path);
  }

  // The protection check runs on the resolved path, so a name inside a root that leads into a
  // protected place is refused.
  if (auto reason = protected_reason_ex(*resolved, home, rr.roots, rr.extra)) return make(item, "refused", *reason);

  // "trash" moves the item itself; "trash-children" moves each entry the folder lists now (none if
  // it cannot be listed); any other action is left to a guided step.
  std::vector<fs::path> entries;
  if (rule.action == "trash")
    entries.push_back(p);
  else if (rule.action == "trash-children")
    entries = list_entries(p);
  else
    return make(item, "needs-tool", "action '" + rule.action + "' is run by a guided step, not here");

  // moved and skipped fill the summary; total is the byte sum of real moves only.
  std::uint64_t moved = 0, skipped = 0, total = 0;
  std::optional<std::string> refusal;
  for (const fs::path& e : entries) {
    std::error_code eec;
    const fs::file_status est = fs::symlink_status(e, eec);
    // A vanished entry counts neither as moved nor as skipped.
    if (eec || est.type() == fs::file_type::not_found) continue;  // vanished meanwhile
    const auto re = resolve_for_protection(e);
    // The folder may have been swapped for a link since it was checked: an
    // entry reached through it must still lie in the rule's own place.
    if (!re || !within_roots(*re) || protected_reason_ex(*re, home, rr.roots, rr.extra)) {
      ++skipped;
      continue;
    }
    // A dry run counts the entry as movable after all checks but before measuring, so would-move
    // carries 0 bytes.
    if (options.dry_run) {
      ++moved;
      continue;
    }
    // A whole item keeps the scan's size_bytes; a child is measured with tree_size now, since the
    // scan sized only the folder.
    const std::uint64_t size = rule.action == "trash" ? item.size_bytes : tree_size(e);
    // The identity is read before the move; without it, nothing could tell later whether the thing
    // that landed is the thing checked, so the entry is skipped.
    const auto checked = identity_of(e);
    if (!checked) {
      ++skipped;
      continue;
    }
    // A failed trash counts as skipped. A success with no landing path leaves trashed "" in the
    // journal but keeps the identity read before.
    auto landed = trasher.trash(e);
    if (!landed) {
      ++skipped;
      continue;
    }
    JournalEntry entry{display(e, home), item.id, std::string(), size, checked->first, checked->second};
    if (landed.value()) {
      const fs::path& at = *landed.value();
      // Something else was swapped in between the checks above and the move:
      // the Trash holds a thing nobody chose, so it goes straight back.
      if (identity_of(at) != checked) {
        ++skipped;
        // A zero result from rename_noreplace is taken as put back; otherwise the detail names
        // where the stray thing now lies.
        refusal = rename_noreplace(at, e) == 0
                      ? std::string(kSwappedBack)
                      : std::string(kSwappedStuck) + proc::lossy_utf8(at.native());
        continue;
      }
      entry.trashed = proc::lossy_utf8(at.native());
    }
    ++moved;
    total += size;
    journal.push_back(std::move(entry));
  }

  // Only a whole-item move reports the swap as its own refusal; for children the swapped entry is
  // just one of the skipped.
  if (rule.action == "trash" && refusal) return make(item, "refused", std::move(*refusal));
  std::string summary = std::to_string(moved) + " moved, " + std::to_string(skipped) + " skipped";
  if (options.dry_run) return make(item, "would-move", std::move(summary));
  // "failed" only when something was skipped and nothing moved. An empty folder gives "0 moved, 0
  // skipped" as moved.
  return make(item, moved == 0 && skipped > 0 ? "failed" : "moved", std::move(summary), total);
}

}  // namespace

RunResult execute_with(const fs::path& home, const std::vector<Rule>& rules, const Report& report,
                       const std::vector<std::string>& ids, const Options& options, const Trasher& trasher,
                       const CleanProgressFn& progress, const std::atomic<bool>& cancel) {
  RunResult result;

  std::vector<const Item*> work;
  // Unknown ids get their outcome here, before any item runs, so they come first in outcomes. A
  // repeated known id is added again and counts twice toward the caps.
  for (const std::string& id : ids) {
    if (const Item* it = find_item(report, id))
      work.push_back(it);
    else
      result.outcomes.push_back(Outcome{id, "refused", "unknown item id", 0});
  }
  // With no known id, there is no cap check, no progress and no move.
  if (work.empty()) return result;

  // Summed with saturation so that a huge report cannot wrap around under the cap.
  std::uint64_t sum = 0;
  // Saturating sum: sizes UINT64_MAX and 2 give UINT64_MAX rather than 1, which is over any cap.
  for (const Item* it : work) sum = it->size_bytes > UINT64_MAX - sum ? UINT64_MAX : sum + it->size_bytes;
  // The test is strictly greater than: a sum exactly at max_bytes, or exactly max_items items,
  // passes. confirm_large lifts both caps at once.
  if ((sum > options.max_bytes || work.size() > options.max_items) && !options.confirm_large) {
    result.refused_all = kOverCap;
    return result;
  }

  // Stored project folders may have been edited by hand since they were added.
  Options checked = options;
  checked.project_roots = usable_project_roots(home, options.project_roots);

  for (std::size_t n = 0; n < work.size(); ++n) {
    const Item& item = *work[n];
    // A relaxed load once per item; a cancel set during an item takes effect from the next one.
    const bool cancelled = cancel.load(std::memory_order_relaxed);
    Outcome o = run_item(home, rules, item, checked, trasher, cancelled, result.journal);
    // The status is copied before the outcome is moved into the result, for use in the progress
    // report.
    std::string status = o.status;
    result.outcomes.push_back(std::move(o));
    // done and total count only the known items, not the unknown ids. A cancelled item reports no
    // progress.
    if (!cancelled && progress) progress(ExecProgress{n + 1, work.size(), item.id, item.name, status});
  }

  // Only "moved" outcomes add to bytes_moved; emptied and dry-run outcomes carry 0 bytes anyway.
  for (const Outcome& o : result.outcomes)
    if (o.status == "moved") result.bytes_moved += o.bytes;
  return result;
}

}  // namespace dravelle
