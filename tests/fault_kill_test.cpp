// A clean killed mid-run: every chosen thing is afterwards either whole at its place or whole in the
// Trash, and nothing is gone. The clean runs in a child process (this test binary again, running a
// test that exists only there) through the app's commands and the Finder stand-in, slowed down.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture_home.h"
#include "json_read.h"
#include "paths.h"
#include "rules.h"
#include "scan.h"
#include "store.h"
#include "test_harness.h"
#include "testkit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using namespace std::chrono_literals;
using testkit::FixtureHome;
using testkit::present;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::tree_contents;
using testkit::write_file;

constexpr const char* kChildEnv = "DRAVELLE_KILLED_CLEAN_CHILD";
constexpr const char* kChildTest = "FaultKillChild.CleansEveryChosenItemThroughTheApp";

// The child: scan, then clean everything selectable, as the page would.
class ChildClean : public ::testing::Test {
 public:
  void TestBody() override {
    app::testing::Harness h;
    auto scanned = h.call("scan_disk", nlohmann::json::object(), 120s);
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    std::vector<std::string> ids;
    for (const auto& item : (*scanned)["items"])
      if (item["selectable"].get<bool>()) ids.push_back(item["id"].get<std::string>());
    auto cleaned = h.call("clean",
                          {{"ids", ids}, {"dryRun", false}, {"explicitYes", nlohmann::json::array()}, {"confirmLarge", true}},
                          600s);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  }
};

// Registered only inside the child, so no test list ever shows it.
[[maybe_unused]] const bool kChildRegistered = [] {
  if (!std::getenv(kChildEnv)) return false;
  ::testing::RegisterTest("FaultKillChild", "CleansEveryChosenItemThroughTheApp", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ChildClean* { return new ChildClean(); });
  return true;
}();


// Gives every file below `home` its own content (its path), keeping its times,
// so each can be found again wherever it ends up.
void make_every_file_unique(const fs::path& home) {
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::ofstream(e.path(), std::ios::trunc | std::ios::binary) << "file " << e.path().string() << "\n";
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

std::size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The things one clean would move: each "trash" item, each entry of a "trash-children" item.
std::vector<fs::path> units_of(const Report& report, const fs::path& home) {
  std::vector<fs::path> out;
  for (const auto& item : report.items) {
    if (!item.selectable) continue;
    const fs::path p = expand(item.path, home);
    if (item.action == "trash") out.push_back(p);
    if (item.action == "trash-children")
      for (const auto& e : fs::directory_iterator(p)) out.push_back(e.path());
  }
  return out;
}

// Processes whose parent is `parent` (the Finder requests under way: each
// runs in a process group of its own, so killing the app's group misses them).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// True while `pid` runs (a zombie has finished).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct KillCase {
  const char* label;
  std::size_t after_requests;  // Finder requests seen before the kill
  int extra_ms;                // and then this long
  bool whole_group;            // the app and the Finder request under way, or the app alone
};

TEST(FaultKill, CleanKilledMidRunLeavesEveryItemWholeAtItsPlaceOrInTheTrash) {
  const int delay_ms = 60;
  const KillCase cases[] = {
      {"app and Finder killed during the first move", 1, 10, true},
      {"app killed during the first move, Finder finishes it", 1, 10, false},
      {"both killed around the end of the second move", 2, delay_ms, true},
      {"app killed around the end of the third move", 3, delay_ms - 5, false},
      {"both killed just after a move finished", 5, delay_ms + 15, true},
      {"both killed in the middle of the run", 8, 30, true},
      {"app killed late in the run", 12, 0, false},
  };
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';

  std::size_t scenarios = 0, units_total = 0, in_place = 0, in_trash = 0, lost = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureHome fx;
    fx.developer();
    for (int i = 0; i < 10; ++i) fx.tree("Library/Caches/com.killed." + std::to_string(i), 3, 2000, 10);
    for (int i = 0; i < 4; ++i) fx.tree("Library/Developer/Xcode/DerivedData/Proj-" + std::to_string(i) + "/Build", 2);
    // One chosen thing never lies inside another.
    fs::remove_all(fx / "Library/Caches/CocoaPods");
    make_every_file_unique(fx.home());
    const fs::path home = fx.home();
    const fs::path trash = home / ".Trash";
    const fs::path log = fx.outside() / "finder.log";

    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv path_env{"PATH", testkit::path_with_standins()};
    ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};
    ScopedEnv delay_env{"DRAVELLE_FAKE_FINDER_DELAY_MS", std::to_string(delay_ms)};
    ScopedEnv log_env{"DRAVELLE_FAKE_FINDER_LOG", log.string()};
    ScopedEnv child_env{kChildEnv, "1"};

    auto rules = dravelle::rules();
    ASSERT_TRUE(rules.ok()) << rules.error();
    std::atomic<bool> cancel{false};
    auto report = scan_with(home, *rules, ScanOptions{}, [](const Progress&) {}, cancel);
    ASSERT_TRUE(report.ok()) << report.error();
    const std::vector<fs::path> units = units_of(*report, home);
    ASSERT_GT(units.size(), c.after_requests + 2);
    for (const auto& a : units)
      for (const auto& b : units) ASSERT_TRUE(a == b || !at_or_below(a, b)) << a << " in " << b;
    std::map<fs::path, std::map<std::string, std::string>> before;
    for (const auto& u : units) before[u] = tree_contents(u);

    const std::string filter = std::string("--gtest_filter=") + kChildTest;
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, exe, &fa, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);

    const auto limit = std::chrono::steady_clock::now() + 120s;
    int status = 0;
    bool exited = false;
    while (lines_in(log) < c.after_requests && std::chrono::steady_clock::now() < limit) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(exited) << "the clean ended before it could be killed";
    std::this_thread::sleep_for(std::chrono::milliseconds(c.extra_ms));
    // Stopped first, so no new Finder request starts while they are looked up.
    ::kill(child, SIGSTOP);
    const std::vector<pid_t> requests = children_of(child);
    if (c.whole_group)
      for (pid_t r : requests) ::kill(r, SIGKILL);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // A Finder request left running ends on its own; wait for it.
    for (pid_t r : requests)
      while (running(r) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ++scenarios;

    // Each thing is whole in exactly one place: where it was, or one landing place in the Trash.
    std::map<std::string, std::map<std::string, std::string>> landed;
    if (fs::is_directory(trash))
      for (const auto& e : fs::directory_iterator(trash)) landed[e.path().filename().string()] = tree_contents(e.path());
    std::set<std::string> claimed;
    for (const auto& u : units) {
      SCOPED_TRACE(u.string());
      ++units_total;
      const bool here = present(u) && tree_contents(u) == before[u];
      std::optional<std::string> there;
      for (const auto& [name, inside] : landed)
        if (!claimed.count(name) && inside == before[u]) there = name;
      if (there) claimed.insert(*there);
      EXPECT_NE(here, there.has_value()) << (here ? "at its place and in the Trash" : "neither whole at its place nor in the Trash");
      EXPECT_TRUE(here || !present(u)) << "a partial copy was left at its place";
      if (here) {
        ++in_place;
      } else if (there) {
        ++in_trash;
      } else {
        ++lost;
        std::string seen = "Finder requests:\n" + read_file(log) + "Trash:\n";
        for (const auto& [name, inside] : landed) seen += "  " + name + " (" + std::to_string(inside.size()) + ")\n";
        seen += "Beside it:\n";
        for (const auto& e : fs::directory_iterator(u.parent_path())) seen += "  " + e.path().filename().string() + "\n";
        ADD_FAILURE() << seen;
      }
    }
    EXPECT_EQ(claimed.size(), landed.size()) << "the Trash holds something that was not chosen";
    // The run was never recorded, and no half-written history was left.
    const fs::path history = store::data_dir_for(home) / "history.json";
    if (present(history)) {
      EXPECT_TRUE(jsonr::parse(read_file(history)).ok());
    }
  }
  EXPECT_EQ(lost, 0u);
  std::cout << "[ killed cleans ] " << scenarios << " scenarios, " << units_total << " things: " << in_place
            << " at their place, " << in_trash << " whole in the Trash, " << lost << " lost\n";
}

}  // namespace
