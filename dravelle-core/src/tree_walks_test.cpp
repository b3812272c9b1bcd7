// The descriptor-based walks (precious content, newest time) checked against
// plain path-by-path walks on random trees: same answers, same budget left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <cctype>
#include <random>

#include "paths.h"
#include "protection.h"
#include "testkit.h"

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
