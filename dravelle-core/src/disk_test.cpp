/*
 * Tests parse_df against a table of df outputs and checks that the JSON keys come out in order. It
 * then tests disk_space's fallback by putting a shell script named df first on PATH inside a
 * temporary folder. Each script logs its arguments to a file, so the test can check which volumes
 * were asked and in what order. The last test runs the system's own df.
 */
#include "disk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json_read.h"
#include "testkit.h"

namespace dravelle::disk {
namespace {

const std::string kHead = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";

struct DfCase {
  const char* label;
  std::string text;
  std::optional<DiskSpace> want;
};

TEST(Disk, ParsesDfTable) {
  // Size 4 and available 1 blocks give 4096 total and 1024 free bytes, so used is 3072.
  const DiskSpace four_k{4096, 3072, 1024};
  // parse_df never reads the third column, so a used count of 999 still yields four_k. A line feed
  // right after the header makes the data line empty, and that text is refused.
  const DfCase cases[] = {
      {"data line", kHead + "/dev/disk3s5 4 3 1 75% /System/Volumes/Data\n", four_k},
      {"CRLF, used column ignored, later lines ignored",
       kHead + "/dev/disk3s5 4 999 1 75% /System/Volumes/Data\r\nnext 8 8 8 100% /x\n", four_k},
      {"no final line feed", kHead + "/dev/disk3s5 4 3 1 75% /", four_k},
      {"header only", kHead, std::nullopt},
      {"header without line feed", "Filesystem 1024-blocks Used Available", std::nullopt},
      {"empty second line", kHead + "\n/dev/disk3s5 4 3 1 75% /\n", std::nullopt},
      {"fewer than four columns", kHead + "/dev/disk3s5 4 3\n", std::nullopt},
      {"dash as size", kHead + "/dev/disk3s5 - 3 1 75% /\n", std::nullopt},
      {"letter as available", kHead + "/dev/disk3s5 4 3 x 75% /\n", std::nullopt},
      {"negative size", kHead + "/dev/disk3s5 -4 3 1 75% /\n", std::nullopt},
      {"two plus signs", kHead + "/dev/disk3s5 ++4 3 1 75% /\n", std::nullopt},
      {"size of zero", kHead + "/dev/disk3s5 0 0 0 0% /\n", std::nullopt},
      {"available above size", kHead + "/dev/disk3s5 4 0 9 0% /\n", DiskSpace{4096, 0, 9216}},
      {"leading plus", kHead + "/dev/disk3s5 +4 3 +1 75% /\n", four_k},
      {"runs of white space", kHead + "  \t/dev/disk3s5\t\t10   7  2 75% /\n", DiskSpace{10240, 8192, 2048}},
      {"blocks beyond 64 bits", kHead + "/dev/disk3s5 18446744073709551616 3 1 75% /\n", std::nullopt},
      {"bytes beyond 64 bits", kHead + "/dev/disk3s5 18014398509481984 3 1 75% /\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parse_df(c.text);
    // ASSERT ends the test on a presence mismatch, so the dereferences below never read an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->total_bytes, c.want->total_bytes);
    EXPECT_EQ(got->used_bytes, c.want->used_bytes);
    EXPECT_EQ(got->free_bytes, c.want->free_bytes);
  }
}

TEST(Disk, JsonKeysInOrder) {
  nlohmann::ordered_json j = DiskSpace{4096, 3072, 1024};
  // ordered_json keeps insertion order, so the dump follows the order in which to_json set the
  // keys.
  EXPECT_EQ(jsonr::dump(j), R"({"total_bytes":4096,"used_bytes":3072,"free_bytes":1024})");
}

// A df stand-in in its own folder: logs its arguments, then prints what the
// script body says for the volume it was asked about.
void write_df(const testkit::TempDir& dir, const std::string& body) {
  const auto p = dir / "bin/df";
  // Each call appends its arguments, such as "-k /", as one line to the calls file next to bin.
  testkit::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (dir / "calls").string() + "\"\n" + body);
  ::chmod(p.c_str(), 0755);
}

TEST(Disk, FallsBackToRootVolume) {
  // The doubled percent sign prints a literal percent through printf. Size 8 and available 2
  // blocks give 8192 total, 2048 free and 6144 used, the values checked below for every answering
  // case.
  const char* table = "printf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\n/dev/x 8 5 2 60%% /\\n'\n";
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::uint64_t> total;
    const char* calls;
  };
  // "$2" is the volume, because df is called as "-k volume". The garbage case exits 0, yet
  // parse_df refuses its output, so "/" is still asked.
  const Case cases[] = {
      {"data volume answers", std::string(table), 8192, "-k /System/Volumes/Data\n"},
      {"data volume fails, root answers",
       std::string("[ \"$2\" = / ] || { echo 'df: no such volume' >&2; exit 1; }\n") + table, 8192,
       "-k /System/Volumes/Data\n-k /\n"},
      {"data volume prints garbage, root answers",
       std::string("[ \"$2\" = / ] || { echo 'what?'; exit 0; }\n") + table, 8192, "-k /System/Volumes/Data\n-k /\n"},
      {"neither answers", "exit 1\n", std::nullopt, "-k /System/Volumes/Data\n-k /\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    write_df(dir, c.body);
    // The script folder comes first on PATH, so disk_space finds the script before any system df.
    testkit::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    auto got = disk_space();
    ASSERT_EQ(got.has_value(), c.total.has_value());
    if (got) {
      EXPECT_EQ(got->total_bytes, *c.total);
      EXPECT_EQ(got->free_bytes, 2048u);
      EXPECT_EQ(got->used_bytes, 6144u);
    }
    // The log proves "/" is asked only after the data volume gives nothing usable.
    EXPECT_EQ(testkit::read_file(dir / "calls"), c.calls);
  }
}

TEST(Disk, NoDfOnPathIsNone) {
  testkit::TempDir empty;
  // With PATH set to an empty folder, no df can be found, and disk_space must return none.
  testkit::ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(disk_space().has_value());
}

TEST(Disk, RealDfAnswersThroughTheFallback) {
  // This test depends on the host having a working df; only bounds are checked, because real sizes
  // vary.
  auto got = disk_space();
  ASSERT_TRUE(got.has_value());
  EXPECT_GT(got->total_bytes, 0u);
  EXPECT_LE(got->used_bytes, got->total_bytes);
}

}  // namespace
}  // namespace dravelle::disk
