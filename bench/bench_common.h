// What the benchmarks share: their arguments, generated trees kept between runs, and timed races against `du -s`.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Folders per folder above the leaves, and entries per leaf folder.
constexpr std::uint64_t kFanout = 16;
constexpr int kFilesPerFolder = 40;

struct Args {
  std::uint64_t entries = 1000000;
  fs::path base = "/var/tmp/dravelle-bench";  // where generated trees are kept
};

// `[entries] [folder]`; false (after printing the usage) when entries is 0 or not a number.
inline bool parse_args(int argc, char** argv, Args& out) {
  if (argc > 1) out.entries = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) out.base = argv[2];
  if (out.entries == 0) {
    std::fprintf(stderr, "usage: %s [entries] [folder]\n", argv[0]);
    return false;
  }
  return true;
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Generates the tree at base/<name> once; later runs reuse it. The marker file
// base/<name>.complete is written only after `generate` returned, so a run cut
// short is made again from scratch. A generator that changes the shape of its
// tree must change `name` too, or an old tree would be timed.
inline fs::path make_once(const fs::path& base, const std::string& name, const std::string& announce,
                          const std::function<void(const fs::path&)>& generate) {
  const fs::path tree = base / name;
  const fs::path done = base / (name + ".complete");
  if (!fs::exists(done)) {
    std::printf("%s\n", announce.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(tree, ec);
    const auto start = Clock::now();
    generate(tree);
    if (std::FILE* f = std::fopen(done.c_str(), "w")) std::fclose(f);
    std::printf("made in %.1f s\n", seconds_since(start));
  }
  return tree;
}

// Fills `root` with `entries` entries: leaf folders under three levels of
// kFanout folders, each leaf holding up to kFilesPerFolder entries that
// `make_entry(leaf_folder, leaf_number, i)` creates. Every folder made counts.
// Returns how many entries were made.
template <class MakeEntry>
std::uint64_t fill_leaves(const fs::path& root, std::uint64_t entries, MakeEntry make_entry) {
  fs::create_directories(root);
  std::uint64_t made = 0;
  for (std::uint64_t n = 0; made < entries; ++n) {
    fs::path dir = root;
    const std::uint64_t parts[3] = {n / (kFanout * kFanout * kFanout), n / (kFanout * kFanout) % kFanout,
                                    n / kFanout % kFanout};
    for (auto p : parts) {
      dir /= "d" + std::to_string(p);
      if (::mkdir(dir.c_str(), 0755) == 0) ++made;
    }
    dir /= "leaf" + std::to_string(n % kFanout);
    if (::mkdir(dir.c_str(), 0755) == 0) ++made;
    for (int i = 0; i < kFilesPerFolder && made < entries; ++i, ++made) make_entry(dir, n, i);
  }
  return made;
}

// Writes `size` bytes of 'x' (at most 9000) to a new file `f`, dated `times`
// when given; exits on a file that cannot be made.
inline void write_filler(const fs::path& f, std::size_t size, const timespec* times = nullptr) {
  static const std::vector<char> data(9000, 'x');
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(f.c_str());
    std::exit(1);
  }
  if (::write(fd, data.data(), std::min(size, data.size())) < 0) std::perror("write");
  if (times) ::futimens(fd, times);
  ::close(fd);
}

// Seconds one `du -s` of `tree` took; exits when du fails.
inline double du_seconds(const fs::path& tree) {
  const auto start = Clock::now();
  auto out = dravelle::proc::run("du", {"-s", tree.string()});
  const double s = seconds_since(start);
  if (!out || !out->success()) {
    std::fprintf(stderr, "du failed: %s\n", out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
  return s;
}

// Five rounds of `ours` then `du -s` of `tree`, both already warm; prints each
// round and the medians. `name` labels our timings, `ratio_name` the ratio line.
inline void race_du(const fs::path& tree, const char* name, const char* ratio_name, const char* target,
                    const std::function<double()>& ours) {
  std::vector<double> t_ours, t_du, ratios;
  for (int run = 0; run < 5; ++run) {
    const double a = ours();
    const double b = du_seconds(tree);
    t_ours.push_back(a);
    t_du.push_back(b);
    ratios.push_back(a / b);
    std::printf("run %d: %s %.3f s, du -s %.3f s, ratio %.3f\n", run + 1, name, a, b, a / b);
  }
  std::printf("median: %s %.3f s, du -s %.3f s\n", name, median(t_ours), median(t_du));
  std::printf("median ratio %s/du: %.3f (target <= %s)\n", ratio_name, median(ratios), target);
}

}  // namespace bench
