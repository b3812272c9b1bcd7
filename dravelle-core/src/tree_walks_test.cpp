// The descriptor-based walks (precious content, newest time, size, and the one
// walk that gives all three) checked against plain path-by-path walks on random
// trees: same answers, same budget left, same refused folders noted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <cctype>
#include <random>

#include "paths.h"
#include "protection.h"
#include "testkit.h"
#include "tree_walk.h"

namespace dravelle {
namespace {

using testkit::TempDir;

// ---- Plain walks: every entry looked at by its full path.

std::vector<std::string> plain_list(const fs::path& p, std::size_t limit = static_cast<std::size_t>(-1)) {
  std::vector<std::string> out;
  DIR* d = ::opendir(p.c_str());
  if (!d) return out;
  while (out.size() < limit) {
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

bool plain_key_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      ext += 'k';
      i += 2;
    } else if (static_cast<unsigned char>(name[i]) >= 0x80) {
      return false;  // the trees below hold no other non-ASCII extension
    } else {
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  return ext == "keystore" || ext == "jks" || ext == "p12" || ext == "mobileprovision";
}

std::optional<std::string> plain_precious(const fs::path& path, unsigned depth) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (path.filename() == ".git") return "git repository";
    struct stat git;
    if (::stat((path / ".git").c_str(), &git) == 0) return "git repository";
    if (depth == 0) return std::nullopt;
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    ::closedir(d);
    for (const auto& n : plain_list(path))
      if (auto found = plain_precious(path / n, depth - 1)) return found;
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode) && plain_key_name(path.filename().string())) return "signing key";
  return std::nullopt;
}

std::optional<FileTime> plain_newest(const fs::path& path, std::uint32_t& budget) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileTime own{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (!S_ISDIR(st.st_mode) || budget == 0) return own;
  DIR* d = ::opendir(path.c_str());
  if (!d) return own;
  ::closedir(d);
  std::optional<FileTime> newest;
  for (const auto& n : plain_list(path, budget)) {
    if (budget == 0) break;
    --budget;
    auto t = plain_newest(path / n, budget);
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest ? newest : own;
}

// Allocated bytes, noting refused entries in `denied` in the order met.
std::uint64_t plain_size(const fs::path& path, std::vector<std::string>& denied) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) denied.push_back(path.string());
    return 0;
  }
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return 0;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == EACCES || errno == EPERM) denied.push_back(path.string());
    return 0;
  }
  ::closedir(d);
  std::uint64_t sum = 0;
  for (const auto& n : plain_list(path)) sum += plain_size(path / n, denied);
  return sum;
}

// Entries below `path` that a walk can reach (lower bound of a budget that lets the age walk finish).
std::uint32_t plain_count(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::uint32_t n = 0;
  for (const auto& e : plain_list(path)) n += 1 + plain_count(path / e);
  return n;
}

// What DENIED would hold after noting `paths` on an empty list: the first 60 distinct.
std::vector<std::string> as_noted(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (out.size() < 60 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

// ---- Random trees: folders, files named like keys or not, ".git" entries of
// every kind, links that lead somewhere or nowhere, fifos, folders of mode 0,
// 0111 and 0444, and random times on everything.

struct RandomTree {
  std::vector<fs::path> all;      // every entry, the root first
  std::vector<fs::path> folders;  // to restore modes
};

RandomTree make_tree(const fs::path& root, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* file_names[] = {"a.o", "k.p12", "R.JKS", "x.keystore", ".keystore", "p.mobileprovision", "plain",
                              "b.P12.bak", ("app.\xE2\x84\xAA" "eystore"), "Makefile", "..jks"};
  const char* folder_names[] = {"d", "e", "Library", "k.p12", "node_modules", "x"};
  RandomTree t;
  fs::create_directories(root);
  t.all.push_back(root);
  t.folders.push_back(root);
  std::vector<std::pair<fs::path, int>> todo = {{root, 0}};
  int made = 0;
  while (!todo.empty() && made < 400) {
    auto [dir, level] = todo.back();
    todo.pop_back();
    const int n = 1 + pick(7);
    for (int i = 0; i < n; ++i, ++made) {
      const int kind = pick(20);
      const std::string suffix = std::to_string(made);
      fs::path p;
      if (kind < 7 && level < 9) {
        p = dir / (std::string(folder_names[pick(6)]) + suffix);
        fs::create_directory(p);
        todo.push_back({p, level + 1});
        t.folders.push_back(p);
      } else if (kind < 12) {
        const std::string name = file_names[pick(11)];
        p = dir / (pick(3) == 0 && !fs::exists(fs::symlink_status(dir / name)) ? name : suffix + name);
        testkit::write_file(p, "x");
      } else if (kind == 12) {
        p = dir / ".git";
        if (fs::exists(fs::symlink_status(p))) continue;
        if (pick(2)) fs::create_directory(p), t.folders.push_back(p);
        else testkit::write_file(p, "gitdir: elsewhere");
      } else if (kind == 13) {
        p = dir / ".git";
        if (fs::exists(fs::symlink_status(p))) continue;
        fs::create_symlink(pick(2) ? fs::path("/nowhere/at/all") : root, p);
      } else if (kind == 14) {
        p = dir / (suffix + "link.jks");
        fs::create_symlink(pick(2) ? root : fs::path("missing"), p);
      } else if (kind == 15) {
        p = dir / (suffix + ".fifo.p12");
        ::mkfifo(p.c_str(), 0644);
      } else {
        p = dir / (suffix + "f");
        testkit::write_file(p, "x");
      }
      t.all.push_back(p);
    }
  }
  // Times last: adding entries would change the folders' own times.
  for (const auto& p : t.all) {
    const timespec ts[2] = {{1600000000 + pick(100000000), pick(1000000000)},
                            {1600000000 + pick(100000000), pick(1000000000)}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  // Some folders refused in various ways (root reads them anyway).
  for (const auto& p : t.folders)
    if (p != root && pick(12) == 0) ::chmod(p.c_str(), std::array<mode_t, 3>{0, 0111, 0444}[pick(3)]);
  return t;
}

// Counts of each answer, so the trees are known to reach every kind.
using Seen = std::map<std::string, int>;

void compare_walks(const RandomTree& t, const std::string& label, Seen& seen) {
  for (const auto& p : t.all) {
    for (unsigned depth = 0; depth <= 6; ++depth) {
      auto found = contains_precious(p, depth);
      ASSERT_EQ(found, plain_precious(p, depth)) << label << " " << p << " depth " << depth;
      ++seen[found.value_or("nothing")];
    }
    for (std::uint32_t start : {0u, 1u, 2u, 3u, 7u, 40u, 20000u}) {
      std::uint32_t ours = start, plain = start;
      auto a = newest_mtime(p, ours);
      auto b = plain_newest(p, plain);
      ASSERT_EQ(a.has_value(), b.has_value()) << label << " " << p << " budget " << start;
      ASSERT_TRUE(a == b) << label << " " << p << " budget " << start;
      ASSERT_EQ(ours, plain) << label << " " << p << " budget " << start;
    }
  }
}

// The one walk the scan makes, against the three plain walks, at budgets on
// both sides of the point where the age walk would finish and at every
// precious depth; with a `settled` answer of yes it must be the same walk, and
// with no it must leave nothing noted.
void compare_fused(const RandomTree& t, const std::string& label, Seen& seen) {
  const fs::path nowhere = "/no-home";  // display() keeps paths whole
  for (const auto& p : t.all) {
    (void)take_denied(nowhere);
    std::vector<std::string> plain_denied;
    const std::uint64_t plain_bytes = plain_size(p, plain_denied);
    const auto want_denied = as_noted(plain_denied);
    const std::uint32_t n = plain_count(p);
    std::uint32_t step = 0;
    for (std::uint32_t start : {0u, 1u, 2u, 7u, 20000u, n > 0 ? n - 1 : 0u, n, n + 1}) {
      const int depth = std::array<int, 5>{0, 1, 3, 5, 6}[step++ % 5];
      const std::string at = label + " " + p.string() + " budget " + std::to_string(start) + " of " +
                             std::to_string(n) + " depth " + std::to_string(depth);
      std::uint32_t plain_budget = start;
      const auto plain_time = plain_newest(p, plain_budget);
      const auto plain_find = plain_precious(p, static_cast<unsigned>(depth));
      for (int mode = 0; mode < 3; ++mode) {  // no `settled`; one that says yes; one that says no
        std::uint32_t budget = start;
        WalkWants w;
        w.size = true;
        w.budget = &budget;
        w.precious_depth = depth;
        int calls = 0;
        std::optional<FileTime> told;
        if (mode > 0)
          w.settled = [&](const std::optional<FileTime>& t) {
            ++calls;
            told = t;
            return mode == 1;
          };
        const TreeFacts got = walk_tree(p, w);
        const auto noted = take_denied(nowhere);
        ASSERT_TRUE(got.newest == plain_time) << at << " mode " << mode;
        ASSERT_EQ(budget, plain_budget) << at << " mode " << mode;
        if (mode > 0) {
          ASSERT_EQ(calls, 1) << at << " mode " << mode;
          ASSERT_TRUE(told == plain_time) << at << " mode " << mode;
        }
        if (mode == 2) {
          ASSERT_TRUE(noted.empty()) << at;
          continue;
        }
        ASSERT_EQ(got.bytes, plain_bytes) << at << " mode " << mode;
        ASSERT_EQ(got.precious, plain_find) << at << " mode " << mode;
        ASSERT_EQ(noted, want_denied) << at << " mode " << mode;
        ASSERT_FALSE(got.stopped) << at << " mode " << mode;
        ++seen["fused " + got.precious.value_or("nothing")];
        if (!plain_denied.empty()) ++seen["fused noted"];
        if (start == n && n > 0) ++seen["fused budget exact"];
      }
    }
    ASSERT_EQ(tree_size(p), plain_bytes) << label << " " << p;
    ASSERT_EQ(take_denied(nowhere), want_denied) << label << " " << p;
  }
}

TEST(TreeWalks, PreciousSearchAndNewestTimeMatchAPlainWalkOnRandomTrees) {
  Seen seen;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const RandomTree t = make_tree(dir / "T", seed);
    compare_walks(t, "as root", seen);
    bool dropped = testkit::run_without_read_override([&] { compare_walks(t, "without read override", seen); });
    ASSERT_TRUE(dropped);
  }
  EXPECT_GT(seen["git repository"], 0);
  EXPECT_GT(seen["signing key"], 0);
  EXPECT_GT(seen["nothing"], 0);
}

TEST(TreeWalks, OneWalkMatchesThePlainWalksOnRandomTrees) {
  Seen seen;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const RandomTree t = make_tree(dir / "T", seed);
    compare_fused(t, "as root", seen);
    bool dropped = testkit::run_without_read_override([&] { compare_fused(t, "without read override", seen); });
    ASSERT_TRUE(dropped);
  }
  EXPECT_GT(seen["fused git repository"], 0);
  EXPECT_GT(seen["fused signing key"], 0);
  EXPECT_GT(seen["fused nothing"], 0);
  EXPECT_GT(seen["fused noted"], 0);
  EXPECT_GT(seen["fused budget exact"], 0);
}

// Open folders a process may hold right now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// With only a few descriptors to spare, walks give up and reopen folders on
// the way down and up (at every depth of these trees) and still answer alike.
TEST(TreeWalks, FewSpareDescriptorsChangeNoAnswer) {
  Seen seen;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const RandomTree t = make_tree(dir / "T", seed);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = open_descriptors() + 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    compare_fused(t, "few descriptors", seen);
    compare_walks(t, "few descriptors", seen);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  EXPECT_GT(seen["fused git repository"], 0);
}

// Wide folders are listed in several batches; a ".git" entry anywhere in the
// listing still wins over a key listed before it.
TEST(TreeWalks, WideFoldersAreJudgedLikeNarrowOnes) {
  TempDir dir;
  const fs::path w = dir / "W";
  fs::create_directories(w);
  for (int i = 0; i < 5000; ++i) testkit::write_file(w / ("entry-with-a-long-name-" + std::to_string(i) + ".o"), "");
  testkit::write_file(w / "sub/key.p12", "x");
  EXPECT_EQ(contains_precious(w, 5), "signing key");
  fs::create_directory(w / ".git");
  EXPECT_EQ(contains_precious(w, 5), "git repository");
  fs::remove(w / ".git");
  fs::create_symlink("/nowhere", w / ".git");
  EXPECT_EQ(contains_precious(w, 5), "signing key");
  for (std::uint32_t start : {100u, 4999u, 5002u, 20000u}) {
    std::uint32_t ours = start, plain = start;
    auto a = newest_mtime(w, ours);
    auto b = plain_newest(w, plain);
    EXPECT_TRUE(a == b) << start;
    EXPECT_EQ(ours, plain) << start;
  }
}

}  // namespace
}  // namespace dravelle
