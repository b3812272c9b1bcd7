// Times tree_size_c against `du -s` on one generated tree, both warm, five runs each alternating.
//
// Usage: bench_tree_size [entries] [folder]
//   entries  how many entries the tree holds (default 1000000)
//   folder   where trees are kept (default /var/tmp/dravelle-bench); the tree
//            for a given size is made once and reused by later runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paths.h"
#include "process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilesPerFolder = 40;  // of which every tenth is a link
constexpr int kFanout = 16;          // folders per folder above the leaves

// Makes the tree: leaf folders of kFilesPerFolder small files and links,
// grouped under folders kFanout wide, until `entries` entries exist.
void generate(const fs::path& root, std::uint64_t entries) {
  std::uint64_t made = 0;
  std::vector<char> data(9000, 'x');
  fs::create_directories(root);
  std::uint64_t leaf = 0;
  while (made < entries) {
    // The leaf's place: three levels of kFanout, then the leaf itself.
    std::uint64_t n = leaf++;
    fs::path dir = root;
    std::uint64_t parts[3] = {n / (kFanout * kFanout * kFanout), n / (kFanout * kFanout) % kFanout, n / kFanout % kFanout};
    for (auto p : parts) {
      dir /= "d" + std::to_string(p);
      if (::mkdir(dir.c_str(), 0755) == 0) ++made;
    }
    dir /= "leaf" + std::to_string(n % kFanout);
    if (::mkdir(dir.c_str(), 0755) == 0) ++made;
    for (int i = 0; i < kFilesPerFolder && made < entries; ++i, ++made) {
      fs::path f = dir / ("file-" + std::to_string(i) + ".bin");
      if (i % 10 == 9) {
        ::symlink(i % 20 == 19 ? ".." : "file-0.bin", f.c_str());
        continue;
      }
      int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::perror(f.c_str());
        std::exit(1);
      }
      std::size_t size = 1 + (i * 977 + n * 131) % 8999;
      if (::write(fd, data.data(), size) < 0) std::perror("write");
      ::close(fd);
    }
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp/dravelle-bench");
  if (entries == 0) {
    std::fprintf(stderr, "usage: %s [entries] [folder]\n", argv[0]);
    return 2;
  }
  const fs::path tree = base / ("tree-" + std::to_string(entries));
  const fs::path done = base / ("tree-" + std::to_string(entries) + ".complete");
  if (!fs::exists(done)) {
    std::printf("making %llu entries under %s ...\n", static_cast<unsigned long long>(entries), tree.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(tree, ec);
    auto start = Clock::now();
    generate(tree, entries);
    std::FILE* f = std::fopen(done.c_str(), "w");
    if (f) std::fclose(f);
    std::printf("made in %.1f s\n", seconds_since(start));
  }

  std::atomic<bool> cancel{false};
  auto ours = [&] {
    auto start = Clock::now();
    std::uint64_t bytes = dravelle::tree_size_c(tree, cancel);
    double s = seconds_since(start);
    return std::make_pair(s, bytes);
  };
  auto du = [&] {
    auto start = Clock::now();
    auto out = dravelle::proc::run("du", {"-s", tree.string()});
    double s = seconds_since(start);
    if (!out || !out->success()) {
      std::fprintf(stderr, "du failed: %s\n", out ? out->err.c_str() : out.error().c_str());
      std::exit(1);
    }
    return s;
  };

  // Warm the caches for both before timing.
  auto warm = ours();
  du();
  std::printf("tree_size_c: %llu bytes\n", static_cast<unsigned long long>(warm.second));

  std::vector<double> t_ours, t_du, ratios;
  for (int run = 0; run < 5; ++run) {
    double a = ours().first;
    double b = du();
    t_ours.push_back(a);
    t_du.push_back(b);
    ratios.push_back(a / b);
    std::printf("run %d: tree_size_c %.3f s, du -s %.3f s, ratio %.3f\n", run + 1, a, b, a / b);
  }
  std::printf("median: tree_size_c %.3f s, du -s %.3f s\n", median(t_ours), median(t_du));
  std::printf("median ratio ours/du: %.3f (target <= 0.85)\n", median(ratios));
  return 0;
}
