// Deep trees: walks whose depth is far beyond what a call stack or the open-file limit allows.
#include "tree_walk.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "paths.h"
#include "scan.h"
#include "testkit.h"

namespace dravelle {
namespace {

using testkit::TempDir;

constexpr std::int64_t kDay = 86400;

// A chain of `levels` folders "d" below `root`, each holding a 1-byte file "f"
// dated `days_ago`, except the one at `fresh_level` dated now. Built on
// descriptors: paths this deep cannot be named whole. Returns the bytes one
// file occupies.
std::uint64_t make_chain(const fs::path& root, int levels, int days_ago, int fresh_level = -1) {
  fs::create_directories(root);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::uint64_t file_bytes = 0;
  for (int level = 0; level < levels && fd >= 0; ++level) {
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
    const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(f, 0);
    EXPECT_EQ(::write(f, "x", 1), 1);
    const std::int64_t when = level == fresh_level ? now : now - days_ago * kDay;
    const timespec ts[2] = {{when, 0}, {when, 0}};
    ::futimens(f, ts);
    struct stat st{};
    ::fstat(f, &st);
    file_bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    ::close(f);
  }
  if (fd >= 0) ::close(fd);
  return file_bytes;
}

// Dates the file at `level` of a chain `days_ago`.
void set_file_days_ago(const fs::path& root, int level, int days_ago) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int k = 0; k <= level && fd >= 0; ++k) {
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
  }
  ASSERT_GE(fd, 0);
  const std::int64_t when = static_cast<std::int64_t>(std::time(nullptr)) - days_ago * kDay;
  const timespec ts[2] = {{when, 0}, {when, 0}};
  EXPECT_EQ(::utimensat(fd, "f", ts, 0), 0);
  ::close(fd);
}

// Removes a chain made by make_chain from the bottom up, climbing through "..".
void remove_chain(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int level = 0;
  for (int child; (child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++level) {
    ::close(fd);
    fd = child;
  }
  for (; level > 0; --level) {
    ::unlinkat(fd, "f", 0);
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd < 0) return;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

// Runs `fn` on a thread with a stack of `bytes`, as the secondary threads of
// the desktop system have. False when the thread could not start.
bool on_small_stack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = ::pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started) ::pthread_join(t, nullptr);
  return started;
}

Rule old_caches_rule() {
  Rule r;
  r.id = "caches";
  r.pack = "test";
  r.name = "Caches";
  r.paths = {"~/Library/Caches"};
  r.match = "children";
  r.verdict = "safe-stale";
  r.action = "trash";
  r.min_age_days = 7;
  return r;
}

struct DeepScan {
  std::uint64_t size = 0, newest_sec = 0, budget_left = 0;
  std::optional<Report> report;
};

// Sizes, ages and scans the chain at `home`/Library/Caches/deep.
DeepScan walk_everything(const fs::path& home) {
  DeepScan out;
  const fs::path deep = home / "Library/Caches/deep";
  out.size = tree_size(deep);
  std::uint32_t budget = 20000;
  const auto t = newest_mtime(deep, budget);
  out.newest_sec = t ? static_cast<std::uint64_t>(t->sec) : 0;
  out.budget_left = budget;
  std::atomic<bool> cancel{false};
  auto r = scan_with(home, {old_caches_rule()}, {}, nullptr, cancel);
  if (r) out.report = std::move(*r);
  return out;
}

void expect_one_item(const DeepScan& got, std::uint64_t size, std::uint64_t age_days) {
  ASSERT_TRUE(got.report);
  ASSERT_EQ(got.report->items.size(), 1u);
  EXPECT_EQ(got.report->items[0].id, "caches|~/Library/Caches/deep");
  EXPECT_EQ(got.report->items[0].size_bytes, size);
  EXPECT_EQ(got.report->items[0].age_days, age_days);
  EXPECT_EQ(got.report->items[0].blocked_reason, std::nullopt);
  EXPECT_TRUE(got.report->skipped.empty());
}

TEST(DeepTrees, ChainOf1500FoldersOnA512KiBStack) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  const std::uint64_t file = make_chain(home / "Library/Caches/deep", 1500, 100);
  DeepScan got;
  ASSERT_TRUE(on_small_stack(512 * 1024, [&] { got = walk_everything(home); }));
  EXPECT_EQ(got.size, 1500 * file);
  EXPECT_EQ(got.budget_left, 20000u - 3000u);  // one folder and one file per level
  expect_one_item(got, 1500 * file, 100);
  remove_chain(home / "Library/Caches/deep");
}

// Far deeper than any stack or the usual open-file limit; the age budget runs
// out half way down, after the one fresh file at level 100.
TEST(DeepTrees, ChainOf20000FoldersCountsEveryLevel) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  const std::uint64_t file = make_chain(home / "Library/Caches/deep", 20000, 100, 100);
  DeepScan got;
  ASSERT_TRUE(on_small_stack(512 * 1024, [&] { got = walk_everything(home); }));
  EXPECT_EQ(got.size, 20000 * file);
  EXPECT_EQ(got.budget_left, 0u);
  EXPECT_GE(static_cast<std::int64_t>(got.newest_sec), static_cast<std::int64_t>(std::time(nullptr)) - 3600);
  // The fresh file is within the budget, so the chain is young: not listed.
  ASSERT_TRUE(got.report);
  EXPECT_TRUE(got.report->items.empty());
  // With that file old too, the chain is old and sized whole past its budget.
  set_file_days_ago(home / "Library/Caches/deep", 100, 100);
  ASSERT_TRUE(on_small_stack(512 * 1024, [&] { got = walk_everything(home); }));
  expect_one_item(got, 20000 * file, 100);
  remove_chain(home / "Library/Caches/deep");
}

// With only 64 descriptors for the whole process, folders deeper than that
// still count.
TEST(DeepTrees, FewFreeDescriptorsStillReachDeepFolders) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  const std::uint64_t file = make_chain(home / "Library/Caches/deep", 300, 100);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const DeepScan got = walk_everything(home);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(got.size, 300 * file);
  EXPECT_EQ(got.budget_left, 20000u - 600u);
  expect_one_item(got, 300 * file, 100);
  remove_chain(home / "Library/Caches/deep");
}

}  // namespace
}  // namespace dravelle
