/*
 * Tests write_status with HOME pointed at a temporary folder. Records are set up through growth
 * and store, write_status runs, and read_status reads the status file back from the hand-off
 * folder. read_status checks that the text is JSON, requires updated_at to be within 5 s before
 * now and then sets it to 0. That lets each whole file compare as one compact string, in the
 * writer's key order kept by ordered_json.
 */
#include "status.h"

#include <ctime>

#include <gtest/gtest.h>

#include "env.h"
#include "growth.h"
#include "json_read.h"
#include "store.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

// The status file as compact JSON, its updated_at checked against the clock and set to 0.
std::string read_status(const fs::path& home) {
  const std::string text = testkit::read_file(home / "Dravelle-AI-Handoff/dravelle-status.json");
  EXPECT_TRUE(jsonr::parse(text).ok()) << text;
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return "";
  // updated_at must lie between the clock minus 5 s and the clock: for example, written at 1000
  // and read at 1002 passes, but read at 1006 fails.
  const auto t = static_cast<std::uint64_t>(std::time(nullptr));
  const auto updated = j["updated_at"].get<std::uint64_t>();
  EXPECT_LE(updated, t);
  EXPECT_GE(updated + 5, t);
  j["updated_at"] = 0;
  return j.dump();
}

// Builds a cleanup record holding only the id, the time and the bytes moved, which are the fields
// the status reads.
store::Cleanup cleanup(std::string id, std::uint64_t at, std::uint64_t bytes) {
  store::Cleanup c;
  c.id = std::move(id);
  c.at = at;
  c.bytes_moved = bytes;
  return c;
}

TEST(AppStatus, NoRecordsGiveZerosAndNull) {
  TempDir tmp;
  testkit::ScopedEnv env("HOME", tmp.path().string());
  write_status();
  EXPECT_EQ(read_status(tmp.path()),
            R"({"schema":"dravelle-status/1","app_version":"0.5.0","updated_at":0,"last_scan_at":0,"item_count":0,)"
            R"("reclaimable_bytes":0,"disk_free_bytes":null,"last_plan_at":0,"plan_item_count":0,"plan_bytes":0,)"
            R"("last_clean_at":0,"last_clean_bytes":0,"growth_since_last_bytes":0})");
  const std::string text = testkit::read_file(tmp / "Dravelle-AI-Handoff/dravelle-status.json");
  // The file on disk is indented by two spaces and begins with the schema key. read_status
  // compares only the compact form, so this is checked separately.
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"dravelle-status/1\",\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
}

TEST(AppStatus, ShowsTheSavedSnapshotPlanStampAndNewestCleanup) {
  TempDir tmp;
  testkit::ScopedEnv env("HOME", tmp.path().string());
  const fs::path dir = data_dir();
  growth::Snapshot snap;
  snap.at = 90;
  snap.total_bytes = 4096;
  snap.disk_free = 77;
  snap.items = {{"a", "A", 4000}, {"b", "B", 96}};
  ASSERT_TRUE(growth::save_snapshot(dir, snap).ok());
  // The plan stamp's three values (at 95, 1 item, 4000 bytes) show up as last_plan_at,
  // plan_item_count and plan_bytes.
  ASSERT_TRUE(growth::stamp_plan(dir, 95, 1, 4000));
  ASSERT_TRUE(store::add_cleanup(dir, cleanup("c10", 10, 5)).ok());
  // c20 is added last, and the status shows its time 20 and its 9 bytes. write_status takes
  // history.front(), so the newest cleanup is expected there.
  ASSERT_TRUE(store::add_cleanup(dir, cleanup("c20", 20, 9)).ok());
  write_status();
  EXPECT_EQ(read_status(tmp.path()),
            R"({"schema":"dravelle-status/1","app_version":"0.5.0","updated_at":0,"last_scan_at":90,"item_count":2,)"
            R"("reclaimable_bytes":4096,"disk_free_bytes":77,"last_plan_at":95,"plan_item_count":1,"plan_bytes":4000,)"
            R"("last_clean_at":20,"last_clean_bytes":9,"growth_since_last_bytes":0})");

  // The next scan's snapshot drops the plan stamp, and the status follows the files.
  snap.at = 100;
  // With no free-space value, disk_free_bytes is written as null rather than 0.
  snap.disk_free.reset();
  ASSERT_TRUE(growth::save_snapshot(dir, snap).ok());
  write_status();
  EXPECT_EQ(read_status(tmp.path()),
            R"({"schema":"dravelle-status/1","app_version":"0.5.0","updated_at":0,"last_scan_at":100,"item_count":2,)"
            R"("reclaimable_bytes":4096,"disk_free_bytes":null,"last_plan_at":0,"plan_item_count":0,"plan_bytes":0,)"
            R"("last_clean_at":20,"last_clean_bytes":9,"growth_since_last_bytes":0})");
}

TEST(AppStatus, RefusedWriteIsIgnoredAndChangesNothing) {
  TempDir tmp;
  testkit::ScopedEnv env("HOME", tmp.path().string());
  // A plain file takes the hand-off folder's name, so the status file cannot be written inside it.
  // write_status must still return normally and leave that file as it was.
  testkit::write_file(tmp / "Dravelle-AI-Handoff", "mine");
  write_status();
  EXPECT_EQ(testkit::read_file(tmp / "Dravelle-AI-Handoff"), "mine");
}

}  // namespace
}  // namespace dravelle::app
