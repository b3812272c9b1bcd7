// Times a whole scan with the built-in rules against `du -s` of the same warm home, five runs each alternating.
//
// Usage: bench_scan [entries] [folder] [--once]
//   entries  how many entries the generated home holds (default 1000000)
//   folder   where homes are kept (default /var/tmp/dravelle-bench); the home
//            for a given size is made once and reused by later runs.
//   --once   scan once, untimed, and print the report's JSON (for comparing
//            reports between builds, or tracing the system calls of one scan)
//
// The home spreads its entries over the places the built-in rules look at:
// Gradle, Xcode DerivedData, app caches, logs, the npm cache and the Library
// folders of a few Unity projects. Caches, logs and Unity libraries are dated
// old enough to pass their rules' age tests, so every entry is sized.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_common.h"
#include "rules.h"
#include "scan.h"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

// Fills `root` with about `entries` entries of small object files dated `days_ago`.
std::uint64_t fill(const fs::path& root, std::uint64_t entries, int days_ago) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  const timespec times[2] = {{when, 0}, {when, 0}};
  return bench::fill_leaves(root, entries, [&](const fs::path& dir, std::uint64_t n, int i) {
    const std::size_t size = 1 + (i * 977 + n * 131) % 1500;
    bench::write_filler(dir / ("obj-" + std::to_string(i) + ".o"), size, days_ago > 0 ? times : nullptr);
  });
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

}  // namespace

int main(int argc, char** argv) {
  bench::Args args;
  if (!bench::parse_args(argc, argv, args)) return 2;
  const std::uint64_t entries = args.entries;
  const std::string name = "home-" + std::to_string(entries);
  const fs::path home =
      bench::make_once(args.base, name,
                       "making a home of about " + std::to_string(entries) + " entries under " +
                           (args.base / name).string() + " ...",
                       [&](const fs::path& where) { generate(where, entries); });

  const bool once = argc > 3 && std::string_view(argv[3]) == "--once";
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
    const double s = bench::seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    if (keep) *keep = std::move(*r);
    return s;
  };

  // Warm the caches for both before timing.
  dravelle::Report report;
  ours(&report);
  if (once) {
    nlohmann::ordered_json j = report;
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  bench::du_seconds(home);
  std::printf("scan: %zu items, %llu bytes, %zu skipped, %llu progress records per scan\n", report.items.size(),
              static_cast<unsigned long long>(report.total_bytes), report.skipped.size(),
              static_cast<unsigned long long>(progress_calls));

  bench::race_du(home, "scan", "scan", "0.9", [&] { return ours(nullptr); });
  std::printf("peak memory: %ld KiB\n", bench::peak_rss_kib());
  return 0;
}
