/*
 * Tests the snapshot reader and writer, plan stamping, growth comparison and the status file, each
 * in a fresh TempDir. Snapshots are checked by dumping them back to compact JSON and comparing
 * strings, which fixes both values and key order. Case tables walk through the reader's accept and
 * reject rules, compare's limits at exactly and one byte short of each threshold, the whole-day
 * count, and the status file's refusal to write through links. A threaded test runs scans and plan
 * stamps at the same time and checks that the last scan survives.
 */
#include "growth.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "testkit.h"

namespace dravelle::growth {
namespace {

using testkit::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;

// Builds a Report that sets only id, name and size per item plus an explicit total, which is all
// that snapshot_of and compare read.
Report report_of(std::vector<std::tuple<std::string, std::string, std::uint64_t>> items, std::uint64_t total = 0) {
  Report r;
  for (auto& [id, name, size] : items) {
    Item i;
    i.id = id;
    i.name = name;
    i.size_bytes = size;
    r.items.push_back(i);
  }
  r.total_bytes = total;
  return r;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Converts through the same to_json overloads the writer uses. Indent -1 gives the compact form
// the expected strings use.
std::string dump(const auto& v, int indent = -1) {
  nlohmann::ordered_json j = v;
  return j.dump(indent);
}

TEST(Growth, SnapshotReaderCases) {
  const std::string item = R"({"id":"r|~/a","name":"A","size_bytes":5})";
  // Accepted text comes back with every key in fixed order, absent optional keys as null or 0, and
  // unknown keys dropped. The rejected cases cover missing required keys, a negative or too-large
  // number, text for a number, a repeated key, trailing text, invalid UTF-8 and non-JSON.
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::optional<std::string> want;  // the snapshot as compact JSON, none: no snapshot
  } cases[] = {
      {"every key", R"({"at":9,"total_bytes":5,"disk_free":77,"items":[)" + item + R"(],"plan_at":3,"plan_count":1,"plan_bytes":5})",
       R"({"at":9,"total_bytes":5,"disk_free":77,"items":[)" + item + R"(],"plan_at":3,"plan_count":1,"plan_bytes":5})"},
      {"plan fields and disk_free left out", R"({"at":9,"total_bytes":5,"items":[]})",
       R"({"at":9,"total_bytes":5,"disk_free":null,"items":[],"plan_at":0,"plan_count":0,"plan_bytes":0})"},
      {"unknown keys skipped", R"({"x":[1],"at":9,"total_bytes":5,"disk_free":null,"items":[{"id":"i","name":"n","size_bytes":1,"y":2}]})",
       R"({"at":9,"total_bytes":5,"disk_free":null,"items":[{"id":"i","name":"n","size_bytes":1}],"plan_at":0,"plan_count":0,"plan_bytes":0})"},
      {"no file", std::nullopt, std::nullopt},
      {"without items", R"({"at":9,"total_bytes":5})", std::nullopt},
      {"without at", R"({"total_bytes":5,"items":[]})", std::nullopt},
      {"without total_bytes", R"({"at":9,"items":[]})", std::nullopt},
      {"item without size", R"({"at":9,"total_bytes":5,"items":[{"id":"i","name":"n"}]})", std::nullopt},
      {"negative size", R"({"at":9,"total_bytes":5,"items":[{"id":"i","name":"n","size_bytes":-1}]})", std::nullopt},
      {"at as text", R"({"at":"9","total_bytes":5,"items":[]})", std::nullopt},
      {"plan_at too large", R"({"at":9,"total_bytes":5,"items":[],"plan_at":18446744073709551616})", std::nullopt},
      {"key twice", R"({"at":9,"at":10,"total_bytes":5,"items":[]})", std::nullopt},
      {"trailing text", R"({"at":9,"total_bytes":5,"items":[]}x)", std::nullopt},
      {"not UTF-8", "{\"at\":9,\"total_bytes\":5,\"items\":[{\"id\":\"\xfe\",\"name\":\"n\",\"size_bytes\":1}]}", std::nullopt},
      {"not JSON", "at=9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    // Cases without text write no file, which covers the missing-snapshot path.
    if (c.text) testkit::write_file(tmp / "last-scan.json", *c.text);
    auto s = load_snapshot(tmp.path());
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ(dump(*s), *c.want);
    }
  }
}

TEST(Growth, SnapshotIsSavedCompactFromTheReport) {
  TempDir tmp;
  auto report = report_of({{"a|~/x", "X caches", 10}, {"b|tool", "Tool", 0}}, 10);
  auto s = snapshot_of(report, 1700000000, 123456);
  ASSERT_TRUE(save_snapshot(tmp / "data", s).ok());
  // Compact output in to_json key order, with disk_free as a number and both items kept, including
  // one of size 0.
  EXPECT_EQ(testkit::read_file(tmp / "data/last-scan.json"),
            R"({"at":1700000000,"total_bytes":10,"disk_free":123456,"items":[{"id":"a|~/x","name":"X caches","size_bytes":10},)"
            R"({"id":"b|tool","name":"Tool","size_bytes":0}],"plan_at":0,"plan_count":0,"plan_bytes":0})");
  // Only the snapshot and its lock file remain, so the atomic write leaves no temporary file
  // behind.
  EXPECT_EQ(names_in(tmp / "data"), (std::vector<std::string>{"last-scan.json", "last-scan.json.lock"}));

  // An empty report with unknown free space gives an empty items array and disk_free null.
  ASSERT_TRUE(save_snapshot(tmp / "data", snapshot_of(report_of({}), 5, std::nullopt)).ok());
  EXPECT_EQ(testkit::read_file(tmp / "data/last-scan.json"),
            R"({"at":5,"total_bytes":0,"disk_free":null,"items":[],"plan_at":0,"plan_count":0,"plan_bytes":0})");
}

TEST(Growth, PlanStampNeedsASnapshotAndANewScanClearsIt) {
  TempDir tmp;
  // With no snapshot, a stamp returns false and does not create one.
  EXPECT_FALSE(stamp_plan(tmp.path(), 50, 3, 900));
  EXPECT_FALSE(fs::exists(tmp / "last-scan.json"));

  auto report = report_of({{"a", "A", 10}}, 10);
  ASSERT_TRUE(save_snapshot(tmp.path(), snapshot_of(report, 40, 7)).ok());
  EXPECT_TRUE(stamp_plan(tmp.path(), 50, 3, 900));
  auto s = load_snapshot(tmp.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(dump(*s), R"({"at":40,"total_bytes":10,"disk_free":7,"items":[{"id":"a","name":"A","size_bytes":10}],)"
                      R"("plan_at":50,"plan_count":3,"plan_bytes":900})");

  // Saving a fresh snapshot at time 60 resets all three plan fields to 0.
  ASSERT_TRUE(save_snapshot(tmp.path(), snapshot_of(report, 60, 7)).ok());
  s = load_snapshot(tmp.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->plan_at, 0u);
  EXPECT_EQ(s->plan_count, 0u);
  EXPECT_EQ(s->plan_bytes, 0u);
}

TEST(Growth, CompareThresholds) {
  // The last two cases work near the top of the range. A rise from kMax - 50 to kMax is only 50
  // bytes and is not listed. Comparing by adding 100 MiB to the old size would overflow there.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::optional<std::uint64_t> before;  // none: the item is new
    std::uint64_t now;
    bool listed;
  } cases[] = {
      {"grew by exactly 100 MiB", 1000, 1000 + 100 * MiB, true},
      {"grew by a byte less", 1000, 1000 + 100 * MiB - 1, false},
      {"unchanged", 500 * MiB, 500 * MiB, false},
      {"shrank", 900 * MiB, 100 * MiB, false},
      {"new at exactly 200 MiB", std::nullopt, 200 * MiB, true},
      {"new a byte smaller", std::nullopt, 200 * MiB - 1, false},
      {"near the top of the range, grew little", kMax - 50, kMax, false},
      {"near the top of the range, grew enough", kMax - 100 * MiB, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Snapshot prev;
    // An unrelated first snapshot item means a match by position would pick the wrong entry, so
    // only a match by id passes.
    prev.items.push_back(SnapItem{"other", "Other", 1});
    if (c.before) prev.items.push_back(SnapItem{"it", "Old name", *c.before});
    // The report calls the item "New name", and the listed name must come from the report, not
    // from the snapshot.
    auto g = compare(prev, report_of({{"it", "New name", c.now}}), 0);
    ASSERT_EQ(g.grew.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    const auto& item = g.grew[0];
    EXPECT_EQ(item.name, "New name");
    EXPECT_EQ(item.before, c.before.value_or(0));
    EXPECT_EQ(item.now, c.now);
    EXPECT_EQ(item.delta, c.now - c.before.value_or(0));
    EXPECT_EQ(item.is_new, !c.before.has_value());
  }
}

TEST(Growth, CompareKeepsTheEightLargestInStableOrder) {
  Snapshot prev;
  prev.total_bytes = 5000 * MiB;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> items;
  // Ten grown items with deltas 110..200 MiB; "g3" and "g7" share a delta.
  const std::uint64_t deltas[] = {110, 120, 130, 150, 140, 160, 170, 150, 190, 200};
  // Ten items each start at 1 MiB. Sorted by delta they run g9 (200), g8 (190), g6 (170), g5
  // (160), g3 (150) and g7 (150) in report order, g4 (140) and g2 (130). g1 and g0 are cut off at
  // eight.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "g" + std::to_string(i);
    prev.items.push_back(SnapItem{id, id, 1 * MiB});
    items.emplace_back(id, id, 1 * MiB + deltas[i] * MiB);
  }
  // An item only in the snapshot is ignored. The totals still come straight from the snapshot and
  // the report, so the total can show a fall.
  prev.items.push_back(SnapItem{"gone", "Gone", 900 * MiB});
  auto g = compare(prev, report_of(items, 3000 * MiB), 0);
  std::vector<std::string> names;
  for (const auto& i : g.grew) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"g9", "g8", "g6", "g5", "g3", "g7", "g4", "g2"}));
  EXPECT_EQ(g.before_total, 5000 * MiB);
  EXPECT_EQ(g.now_total, 3000 * MiB);
}

TEST(Growth, CompareLooksOnlyAtTheFirstSnapshotItemWithAnId) {
  Snapshot prev;
  // With a duplicated id, the first entry (10 MiB) is the one compared, so 500 MiB counts as a
  // rise of 490 MiB.
  prev.items = {SnapItem{"x", "X", 10 * MiB}, SnapItem{"x", "X", 900 * MiB}};
  auto g = compare(prev, report_of({{"x", "X", 500 * MiB}}), 0);
  ASSERT_EQ(g.grew.size(), 1u);
  EXPECT_EQ(g.grew[0].before, 10 * MiB);
  EXPECT_FALSE(g.grew[0].is_new);
}

TEST(Growth, CompareCountsWholeDays) {
  struct Case {
    const char* label;
    std::uint64_t at, now, days;
  } cases[] = {
      {"36 hours", 1'000'000, 1'000'000 + 36 * 3600, 1},
      {"a second short of a day", 1'000'000, 1'000'000 + 86'399, 0},
      {"exactly ten days", 1'000'000, 1'000'000 + 864'000, 10},
      {"snapshot after now", 2'000'000, 1'000'000, 0},
  };
  // 36 hours is 129600 seconds, and 129600 / 86400 rounds down to 1. A snapshot dated after now
  // gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Snapshot prev;
    prev.at = c.at;
    EXPECT_EQ(compare(prev, report_of({}), c.now).days, c.days);
  }
}

TEST(Growth, StatusFileIsWrittenPrettyAndMakesTheHandoffFolder) {
  TempDir tmp;
  Status s;
  s.updated_at = 100;
  s.last_scan_at = 90;
  s.item_count = 2;
  s.reclaimable_bytes = 4096;
  s.last_clean_bytes = 7;
  ASSERT_TRUE(write_status(tmp.path(), s).ok());
  // Every key appears in struct order with two-space indent, and the unset disk_free_bytes is
  // written as null.
  EXPECT_EQ(testkit::read_file(tmp / "Dravelle-AI-Handoff/dravelle-status.json"),
            "{\n"
            "  \"schema\": \"dravelle-status/1\",\n"
            "  \"app_version\": \"0.5.0\",\n"
            "  \"updated_at\": 100,\n"
            "  \"last_scan_at\": 90,\n"
            "  \"item_count\": 2,\n"
            "  \"reclaimable_bytes\": 4096,\n"
            "  \"disk_free_bytes\": null,\n"
            "  \"last_plan_at\": 0,\n"
            "  \"plan_item_count\": 0,\n"
            "  \"plan_bytes\": 0,\n"
            "  \"last_clean_at\": 0,\n"
            "  \"last_clean_bytes\": 7,\n"
            "  \"growth_since_last_bytes\": 0\n"
            "}");
  // No temporary file left behind, and nothing of ours but the status in the shared folder.
  EXPECT_EQ(names_in(tmp / "Dravelle-AI-Handoff"), std::vector<std::string>{"dravelle-status.json"});
}

TEST(Growth, StatusFileIsNeverWrittenThroughALink) {
  const std::string taken = "The handoff folder name is taken by something else.";
  const std::string link = "dravelle-status.json is a link; not writing.";
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> setup;
    std::string error;
  } cases[] = {
      {"a file in the folder's place",
       [](const TempDir& t) {
         // Each case also creates an "elsewhere" folder, so the checks below can prove nothing was
         // written through a link.
         testkit::write_file(t / "home/Dravelle-AI-Handoff", "mine");
         fs::create_directories(t / "elsewhere");
       },
       taken},
      {"a link to a folder in the folder's place",
       [](const TempDir& t) {
         fs::create_directories(t / "home");
         fs::create_directories(t / "elsewhere");
         fs::create_symlink(t / "elsewhere", t / "home/Dravelle-AI-Handoff");
       },
       taken},
      {"a link in the status file's place",
       [](const TempDir& t) {
         testkit::write_file(t / "elsewhere/target.json", "mine");
         fs::create_directories(t / "home/Dravelle-AI-Handoff");
         fs::create_symlink(t / "elsewhere/target.json", t / "home/Dravelle-AI-Handoff/dravelle-status.json");
       },
       link},
      {"a dangling link in the status file's place",
       [](const TempDir& t) {
         fs::create_directories(t / "home/Dravelle-AI-Handoff");
         fs::create_directories(t / "elsewhere");
         fs::create_symlink(t / "elsewhere/target.json", t / "home/Dravelle-AI-Handoff/dravelle-status.json");
       },
       link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    c.setup(tmp);
    auto r = write_status(tmp / "home", Status{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Nothing was written anywhere: what was there stays as it was.
    const fs::path handoff = tmp / "home/Dravelle-AI-Handoff";
    // In the file case the file keeps "mine". In the link cases the link itself remains, and
    // elsewhere holds nothing or only its untouched target.
    if (fs::is_regular_file(fs::symlink_status(handoff))) {
      EXPECT_EQ(testkit::read_file(handoff), "mine");
    }
    if (c.error == link) {
      EXPECT_TRUE(fs::is_symlink(handoff / "dravelle-status.json"));
    }
    std::vector<std::string> elsewhere;
    for (const auto& e : fs::directory_iterator(tmp / "elsewhere", fs::directory_options::none))
      elsewhere.push_back(e.path().filename().string());
    EXPECT_TRUE(elsewhere.empty() || elsewhere == std::vector<std::string>{"target.json"}) << elsewhere.size();
    if (!elsewhere.empty()) {
      EXPECT_EQ(testkit::read_file(tmp / "elsewhere/target.json"), "mine");
    }
  }
}

TEST(Growth, WritesAnswerTheSystemErrorText) {
  TempDir tmp;
  testkit::write_file(tmp / "file", "x");
  // Saving under a regular file fails with the system's own text, "Not a directory", passed
  // through unchanged.
  auto r = save_snapshot(tmp / "file/data", Snapshot{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory");
  // Here home is a file, so both symlink_status calls fail with an error, both checks pass, and
  // the write itself reports "Not a directory".
  r = write_status(tmp / "file", Status{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory");
}

TEST(Growth, OverlappingScansAndPlanStampsEndAsIfInTurn) {
  TempDir tmp;
  constexpr std::uint64_t kScans = 60;
  ASSERT_TRUE(save_snapshot(tmp.path(), snapshot_of(report_of({{"a", "A", 1}}), 0, std::nullopt)).ok());
  std::atomic<bool> done{false};
  // The scanner saves 60 snapshots whose at and item size both equal the scan number.
  std::thread scanner([&] {
    for (std::uint64_t at = 1; at <= kScans; ++at)
      EXPECT_TRUE(save_snapshot(tmp.path(), snapshot_of(report_of({{"a", "A", at}}), at, std::nullopt)).ok());
    done = true;
  });
  std::vector<std::thread> stampers;
  // Three threads stamp repeatedly until the scanner finishes. A snapshot always exists, so every
  // stamp must return true.
  for (int t = 0; t < 3; ++t)
    stampers.emplace_back([&] {
      while (!done) {
        EXPECT_TRUE(stamp_plan(tmp.path(), 7, 1, 1));
      }
    });
  scanner.join();
  for (auto& th : stampers) th.join();
  // A stamp never changes `at`, so the last scan's snapshot must have survived every stamp.
  auto s = load_snapshot(tmp.path());
  ASSERT_TRUE(s);
  // Both values equal 60 only if no stamp wrote back an older snapshot it had read before the last
  // scan saved.
  EXPECT_EQ(s->at, kScans);
  EXPECT_EQ(s->items.at(0).size_bytes, kScans);
}

}  // namespace
}  // namespace dravelle::growth
