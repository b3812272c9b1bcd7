// Times tree_size_c against `du -s` on one generated tree, both warm, five runs each alternating.
//
// Usage: bench_tree_size [entries] [folder]
//   entries  how many entries the tree holds (default 1000000)
//   folder   where trees are kept (default /var/tmp/dravelle-bench); the tree
//            for a given size is made once and reused by later runs.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_common.h"
#include "paths.h"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

// The tree: leaves of small files, every tenth entry a link (to a sibling
// file, or every twentieth to the parent folder).
void generate(const fs::path& root, std::uint64_t entries) {
  bench::fill_leaves(root, entries, [](const fs::path& dir, std::uint64_t n, int i) {
    const fs::path f = dir / ("file-" + std::to_string(i) + ".bin");
    if (i % 10 == 9) {
      ::symlink(i % 20 == 19 ? ".." : "file-0.bin", f.c_str());
      return;
    }
    bench::write_filler(f, 1 + (i * 977 + n * 131) % 8999);
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args;
  if (!bench::parse_args(argc, argv, args)) return 2;
  const std::uint64_t entries = args.entries;
  const std::string name = "tree-" + std::to_string(entries);
  const fs::path tree = bench::make_once(
      args.base, name, "making " + std::to_string(entries) + " entries under " + (args.base / name).string() + " ...",
      [&](const fs::path& where) { generate(where, entries); });

  std::atomic<bool> cancel{false};
  auto ours = [&] {
    const auto start = Clock::now();
    const std::uint64_t bytes = dravelle::tree_size_c(tree, cancel);
    return std::make_pair(bench::seconds_since(start), bytes);
  };

  // Warm the caches for both before timing.
  const auto warm = ours();
  bench::du_seconds(tree);
  std::printf("tree_size_c: %llu bytes\n", static_cast<unsigned long long>(warm.second));

  bench::race_du(tree, "tree_size_c", "ours", "0.85", [&] { return ours().first; });
  return 0;
}
