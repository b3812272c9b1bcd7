// Times a whole scan with the built-in rules against `du -s` of the same warm home, five runs each alternating.
//
// Usage: bench_scan [entries] [folder]
//   entries  how many entries the generated home holds (default 1000000)
//   folder   where homes are kept (default /var/tmp/dravelle-bench); the home
//            for a given size is made once and reused by later runs.
//
// The home spreads its entries over the places the built-in rules look at:
// Gradle, Xcode DerivedData, app caches, logs, the npm cache and the Library
// folders of a few Unity projects. Caches, logs and Unity libraries are dated
// old enough to pass their rules' age tests, so every entry is sized.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "rules.h"
#include "scan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilesPerFolder = 40;
constexpr std::uint64_t kFanout = 16;

// Fills `root` with about `entries` entries: leaf folders of small files
// under three levels of kFanout folders. Files are dated `days_ago`.
std::uint64_t fill(const fs::path& root, std::uint64_t entries, int days_ago) {
  static const std::vector<char> data(1500, 'x');
  fs::create_directories(root);
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  const timespec times[2] = {{when, 0}, {when, 0}};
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
    for (int i = 0; i < kFilesPerFolder && made < entries; ++i, ++made) {
      const fs::path f = dir / ("obj-" + std::to_string(i) + ".o");
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::perror(f.c_str());
        std::exit(1);
      }
      const std::size_t size = 1 + (i * 977 + n * 131) % data.size();
      if (::write(fd, data.data(), size) < 0) std::perror("write");
      if (days_ago > 0) ::futimens(fd, times);
      ::close(fd);
    }
  }
  return made;
}

// Shares of the home, in parts of a thousand: place, number of sibling
// folders the share is split over, age in days.
struct Area {
  const char* place;
  int parts;
  std::uint64_t per_mille;
  int days_ago;
};
const Area kAreas[] = {
    {".gradle/caches/modules-2/files-2.1/lib", 4, 150, 0},
    {"Library/Developer/Xcode/DerivedData/App", 5, 250, 0},
    {"Library/Caches/com.vendor.app", 40, 200, 10},
    {"Library/Logs/tool", 8, 50, 40},
    {".npm/_cacache/content-v2/sha512-", 2, 150, 0},
    {"Projects/Game", 4, 200, 20},  // Unity projects: the share goes into their Library folders
};

void generate(const fs::path& home, std::uint64_t entries) {
  for (const auto& a : kAreas) {
    const std::uint64_t share = entries * a.per_mille / 1000 / a.parts;
    for (int k = 0; k < a.parts; ++k) {
      const fs::path place = home / (std::string(a.place) + std::to_string(k));
      if (std::string_view(a.place).starts_with("Projects/")) {
        fs::create_directories(place / "ProjectSettings");
        std::FILE* f = std::fopen((place / "ProjectSettings/ProjectVersion.txt").c_str(), "w");
        if (f) {
          std::fputs("m_EditorVersion: 2022.3.1f1\n", f);
          std::fclose(f);
        }
        fill(place / "Library", share, a.days_ago);
      } else {
        fill(place, share, a.days_ago);
      }
    }
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp/dravelle-bench");
  if (entries == 0) {
    std::fprintf(stderr, "usage: %s [entries] [folder]\n", argv[0]);
    return 2;
  }
  const fs::path home = base / ("home-" + std::to_string(entries));
  const fs::path done = base / ("home-" + std::to_string(entries) + ".complete");
  if (!fs::exists(done)) {
    std::printf("making a home of about %llu entries under %s ...\n", static_cast<unsigned long long>(entries),
                home.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(home, ec);
    const auto start = Clock::now();
    generate(home, entries);
    if (std::FILE* f = std::fopen(done.c_str(), "w")) std::fclose(f);
    std::printf("made in %.1f s\n", seconds_since(start));
  }

  auto rules = dravelle::rules();
  if (!rules) {
    std::fprintf(stderr, "rules: %s\n", rules.error().c_str());
    return 1;
  }
  const dravelle::ScanOptions options{{"~/Projects"}};
  std::atomic<bool> cancel{false};
  std::uint64_t progress_calls = 0;
  auto ours = [&](dravelle::Report* keep) {
    const auto start = Clock::now();
    auto r = dravelle::scan_with(home, *rules, options, [&](const dravelle::Progress&) { ++progress_calls; }, cancel);
    const double s = seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    if (keep) *keep = std::move(*r);
    return s;
  };
  auto du = [&] {
    const auto start = Clock::now();
    auto out = dravelle::proc::run("du", {"-s", home.string()});
    const double s = seconds_since(start);
    if (!out || !out->success()) {
      std::fprintf(stderr, "du failed: %s\n", out ? out->err.c_str() : out.error().c_str());
      std::exit(1);
    }
    return s;
  };

  // Warm the caches for both before timing.
  dravelle::Report report;
  ours(&report);
  du();
  std::printf("scan: %zu items, %llu bytes, %zu skipped, %llu progress records per scan\n", report.items.size(),
              static_cast<unsigned long long>(report.total_bytes), report.skipped.size(),
              static_cast<unsigned long long>(progress_calls));

  std::vector<double> t_ours, t_du, ratios;
  for (int run = 0; run < 5; ++run) {
    const double a = ours(nullptr);
    const double b = du();
    t_ours.push_back(a);
    t_du.push_back(b);
    ratios.push_back(a / b);
    std::printf("run %d: scan %.3f s, du -s %.3f s, ratio %.3f\n", run + 1, a, b, a / b);
  }
  std::printf("median: scan %.3f s, du -s %.3f s\n", median(t_ours), median(t_du));
  std::printf("median ratio scan/du: %.3f (target <= 1.5)\n", median(ratios));
  std::printf("peak memory: %ld KiB\n", peak_rss_kib());
  return 0;
}
