/*
 * Keeps a compact snapshot of the last scan in data_dir/last-scan.json, compares a new scan
 * against it to list items that grew or appeared, and writes a pretty-printed status file into a
 * hand-off folder under home. The to_json overloads fix key order through ordered_json. read_json
 * requires some keys and leaves disk_free and the plan fields at their defaults when absent.
 * save_snapshot and stamp_plan both take a lock file beside the snapshot, so a scan saving and a
 * plan stamp updating do not undo each other. A snapshot from snapshot_of has zero plan fields, so
 * saving a new scan clears any earlier stamp.
 */
#include "growth.h"

#include <algorithm>
#include <system_error>

#include "atomic_file.h"

namespace dravelle::growth {
namespace {

// An item already in the last snapshot is listed once it has grown by at least 100 MiB. An item
// not seen before needs at least 200 MiB in total. At most kMaxGrew of either are kept.
constexpr std::uint64_t kGrownBytes = 104'857'600;  // 100 MiB
constexpr std::uint64_t kNewBytes = 209'715'200;    // 200 MiB
constexpr std::size_t kMaxGrew = 8;
// Snapshot times and now are in seconds, so dividing their difference by this gives whole days.
constexpr std::uint64_t kDay = 86'400;

fs::path snapshot_path(const fs::path& data_dir) { return data_dir / "last-scan.json"; }

// Any exception thrown while dumping becomes a failed Result carrying its text. Callers pass -1
// for compact output or 2 for an indented one.
Result<std::string> serialise(const nlohmann::ordered_json& j, int indent) {
  try {
    return jsonr::dump(j, indent);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SnapItem& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["size_bytes"] = v.size_bytes;
}

void to_json(nlohmann::ordered_json& j, const Snapshot& v) {
  j = nlohmann::ordered_json::object();
  j["at"] = v.at;
  j["total_bytes"] = v.total_bytes;
  // Unknown free space is written as JSON null, so the key is present in every snapshot.
  j["disk_free"] = jsonr::or_null(v.disk_free);
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : v.items) j["items"].push_back(i);
  j["plan_at"] = v.plan_at;
  j["plan_count"] = v.plan_count;
  j["plan_bytes"] = v.plan_bytes;
}

void to_json(nlohmann::ordered_json& j, const GrowthItem& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["before"] = v.before;
  j["now"] = v.now;
  j["delta"] = v.delta;
  j["is_new"] = v.is_new;
}

void to_json(nlohmann::ordered_json& j, const Growth& v) {
  j = nlohmann::ordered_json::object();
  j["days"] = v.days;
  j["before_total"] = v.before_total;
  j["now_total"] = v.now_total;
  j["grew"] = nlohmann::ordered_json::array();
  for (const auto& g : v.grew) j["grew"].push_back(g);
}

void to_json(nlohmann::ordered_json& j, const Status& v) {
  j = nlohmann::ordered_json::object();
  j["schema"] = v.schema;
  j["app_version"] = v.app_version;
  j["updated_at"] = v.updated_at;
  j["last_scan_at"] = v.last_scan_at;
  j["item_count"] = v.item_count;
  j["reclaimable_bytes"] = v.reclaimable_bytes;
  j["disk_free_bytes"] = jsonr::or_null(v.disk_free_bytes);
  j["last_plan_at"] = v.last_plan_at;
  j["plan_item_count"] = v.plan_item_count;
  j["plan_bytes"] = v.plan_bytes;
  j["last_clean_at"] = v.last_clean_at;
  j["last_clean_bytes"] = v.last_clean_bytes;
  j["growth_since_last_bytes"] = v.growth_since_last_bytes;
}

dravelle::Status read_json(const jsonr::json& v, SnapItem& out) {
  // out is reset first so nothing from its previous value survives. The first missing or mistyped
  // key's Status is returned, and out may be left partly filled.
  out = SnapItem{};
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "id", out.id); !r) return r;
  if (auto r = jsonr::required(v, "name", out.name); !r) return r;
  return jsonr::required(v, "size_bytes", out.size_bytes);
}

dravelle::Status read_json(const jsonr::json& v, Snapshot& out) {
  out = Snapshot{};
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "at", out.at); !r) return r;
  if (auto r = jsonr::required(v, "total_bytes", out.total_bytes); !r) return r;
  // disk_free and the three plan fields may be absent and then keep their defaults (null and 0).
  // at, total_bytes and items are required, so a missing items key rejects the whole snapshot.
  if (auto r = jsonr::optional(v, "disk_free", out.disk_free); !r) return r;
  if (auto r = jsonr::required(v, "items", out.items); !r) return r;
  if (auto r = jsonr::optional(v, "plan_at", out.plan_at); !r) return r;
  if (auto r = jsonr::optional(v, "plan_count", out.plan_count); !r) return r;
  return jsonr::optional(v, "plan_bytes", out.plan_bytes);
}

// Copies only each item's id, name and size. The plan fields stay 0, so saving this snapshot drops
// any earlier plan stamp.
Snapshot snapshot_of(const Report& report, std::uint64_t at, std::optional<std::uint64_t> free_bytes) {
  Snapshot s;
  s.at = at;
  s.total_bytes = report.total_bytes;
  s.disk_free = free_bytes;
  s.items.reserve(report.items.size());
  for (const auto& item : report.items) s.items.push_back(SnapItem{item.id, item.name, item.size_bytes});
  return s;
}

dravelle::Status save_snapshot(const fs::path& data_dir, const Snapshot& snapshot) {
  nlohmann::ordered_json j = snapshot;
  // Serialised compactly before the lock is taken, so a serialisation failure returns without
  // touching the file.
  auto bytes = serialise(j, -1);
  if (!bytes) return fail(bytes.error());
  // Under the snapshot's lock: a plan stamp reading meanwhile must not write an older snapshot back.
  auto lock = lock_file(snapshot_path(data_dir), data_dir);
  return write_atomic(snapshot_path(data_dir), *bytes);
}

// No file, unparsable text and a wrong shape all give nullopt, so callers treat a damaged snapshot
// like a missing one.
std::optional<Snapshot> load_snapshot(const fs::path& data_dir) {
  auto text = read_text_file(snapshot_path(data_dir));
  if (!text) return std::nullopt;
  auto v = jsonr::parse(*text);
  if (!v) return std::nullopt;
  Snapshot s;
  if (!read_json(*v, s)) return std::nullopt;
  return s;
}

bool stamp_plan(const fs::path& data_dir, std::uint64_t at, std::uint64_t count, std::uint64_t bytes) {
  // The lock is taken before the load and kept until the function returns. A scan saving between
  // this read and the write below therefore cannot be overwritten by this older copy.
  auto lock = lock_file(snapshot_path(data_dir), data_dir);
  auto s = load_snapshot(data_dir);
  if (!s) return false;
  s->plan_at = at;
  s->plan_count = count;
  s->plan_bytes = bytes;
  (void)save_snapshot(data_dir, *s);
  return true;
}

// For each current item, the first snapshot item with the same id is found by linear search. The
// listed name comes from the current report. Items present only in the snapshot are ignored.
Growth compare(const Snapshot& previous, const Report& report, std::uint64_t now) {
  Growth g;
  for (const auto& item : report.items) {
    auto before = std::find_if(previous.items.begin(), previous.items.end(),
                               [&](const SnapItem& s) { return s.id == item.id; });
    if (before != previous.items.end()) {
      // Written as a subtraction so that sizes near the top of the range cannot wrap.
      if (item.size_bytes >= before->size_bytes && item.size_bytes - before->size_bytes >= kGrownBytes)
        g.grew.push_back(GrowthItem{item.name, before->size_bytes, item.size_bytes,
                                    item.size_bytes - before->size_bytes, false});
    } else if (item.size_bytes >= kNewBytes) {
      // A new item counts from zero, so its before is 0 and its delta is its whole size.
      g.grew.push_back(GrowthItem{item.name, 0, item.size_bytes, item.size_bytes, true});
    }
  }
  // The stable sort orders by delta, largest first, and keeps report order among equal deltas.
  // Truncating after the sort keeps the eight largest.
  std::stable_sort(g.grew.begin(), g.grew.end(),
                   [](const GrowthItem& a, const GrowthItem& b) { return a.delta > b.delta; });
  if (g.grew.size() > kMaxGrew) g.grew.resize(kMaxGrew);
  // Whole days, rounded down: 36 hours gives 1. A snapshot later than now gives 0 instead of
  // wrapping around.
  g.days = now > previous.at ? (now - previous.at) / kDay : 0;
  g.before_total = previous.total_bytes;
  g.now_total = report.total_bytes;
  return g;
}

dravelle::Status write_status(const fs::path& home, const Status& status) {
  const fs::path folder = home / "Dravelle-AI-Handoff";
  const fs::path target = folder / "dravelle-status.json";
  std::error_code ec;
  // symlink_status does not follow links, so a file or a link at the folder's name refuses the
  // write. A folder that does not exist yet, or whose status cannot be read, passes this check.
  auto fst = fs::symlink_status(folder, ec);
  if (!ec && fs::exists(fst) && !fs::is_directory(fst))
    return fail("The handoff folder name is taken by something else.");
  // symlink_status also catches a dangling link at the target name, which a following status would
  // report as absent.
  auto tst = fs::symlink_status(target, ec);
  if (!ec && fs::is_symlink(tst)) return fail("dravelle-status.json is a link; not writing.");
  nlohmann::ordered_json j = status;
  // Indented two spaces, unlike the compact snapshot.
  auto bytes = serialise(j, 2);
  if (!bytes) return fail(bytes.error());
  return write_atomic(target, *bytes);
}

dravelle::Status write_atomic(const fs::path& target, std::string_view bytes) { return write_atomic_file(target, bytes); }

}  // namespace dravelle::growth
