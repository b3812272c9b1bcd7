#include "status.h"

#include "atomic_file.h"
#include "env.h"
#include "growth.h"
#include "store.h"

namespace dravelle::app {

void write_status() {
  const auto home_dir = home();
  const auto dir = store::data_dir_for(home_dir);
  // Reading and writing under the status file's lock (its lock file in the data
  // folder, not in the shared hand-off folder): a status built from older
  // records must not land after one built from newer ones, in any process.
  auto lock = lock_file(home_dir / "Dravelle-AI-Handoff" / "dravelle-status.json", dir);
  const growth::Snapshot snap = growth::load_snapshot(dir).value_or(growth::Snapshot{});
  const auto history = store::load_history(dir);

  growth::Status s;
  s.updated_at = now();
  s.last_scan_at = snap.at;
  s.item_count = snap.items.size();
  s.reclaimable_bytes = snap.total_bytes;
  s.disk_free_bytes = snap.disk_free;
  s.last_plan_at = snap.plan_at;
  s.plan_item_count = snap.plan_count;
  s.plan_bytes = snap.plan_bytes;
  if (!history.empty()) {
    s.last_clean_at = history.front().at;
    s.last_clean_bytes = history.front().bytes_moved;
  }
  (void)growth::write_status(home_dir, s);
}

}  // namespace dravelle::app
