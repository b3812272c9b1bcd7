// Stored records under bad luck, through the app's commands: refused or full data folders, broken
// history files and many overlapping cleans and undos.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture_home.h"
#include "process.h"
#include "json_read.h"
#include "paths.h"
#include "store.h"
#include "test_harness.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using app::testing::clean_args;
using app::testing::Harness;
using testkit::FixtureHome;
using testkit::present;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::write_file;

// A developer's home folder with the Finder stand-in on PATH and HOME pointing at it.
struct AppHome {
  FixtureHome fx;
  fs::path home = fx.home();
  fs::path data = store::data_dir_for(home);
  ScopedEnv path_env{"PATH", testkit::path_with_standins()};
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};
  ScopedEnv delay_env{"DRAVELLE_FAKE_FINDER_DELAY_MS", std::nullopt};
  ScopedEnv log_env{"DRAVELLE_FAKE_FINDER_LOG", std::nullopt};

  AppHome() { fx.developer(); }
};

// Every "<stem>.broken-*<ext>" file beside `target`.
std::vector<fs::path> kept_aside(const fs::path& target) {
  std::vector<fs::path> out;
  const std::string prefix = target.stem().string() + ".broken-";
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && e.path().extension() == target.extension()) out.push_back(e.path());
  }
  return out;
}

// Lowers the largest file this process may write, with SIGXFSZ ignored, so
// that a write past it fails with EFBIG as a full disk would fail with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
  bool ok_ = false;
};

// The three records of the data folder as they stand after a scan, a settings
// change and a clean, all made while the folder could be written.
struct SeededRecords {
  std::map<std::string, std::string> bytes;  // file name -> content
  std::string cleanup_id;
};

SeededRecords seed(const fs::path& data) {
  Harness h;
  SeededRecords s;
  EXPECT_EQ(Harness::error_of(h.call("scan_disk")), "");
  EXPECT_EQ(Harness::error_of(h.call("set_settings", {{"theme", "light"}})), "");
  auto cleaned = h.call("clean", clean_args({"user-caches|~/Library/Caches/com.old.app"}));
  EXPECT_EQ(Harness::error_of(cleaned), "");
  if (cleaned && (*cleaned)["cleanup_id"].is_string()) s.cleanup_id = (*cleaned)["cleanup_id"].get<std::string>();
  for (const char* name : {"settings.json", "history.json", "last-scan.json"}) {
    EXPECT_TRUE(present(data / name)) << name;
    s.bytes[name] = read_file(data / name);
  }
  return s;
}

// What each save is, how a command reaches it, and what the command answers
// when the save fails: the system's text, or success for the snapshot, whose
// write errors a scan ignores.
struct SaveCase {
  const char* label;
  const char* file;
  std::function<app::Answer(Harness&, const SeededRecords&)> run;
  bool answers_error;
};

std::vector<SaveCase> save_cases() {
  return {
      {"settings through set_settings", "settings.json",
       [](Harness& h, const SeededRecords&) { return h.call("set_settings", {{"theme", "dark"}, {"remindDays", 7}}); },
       true},
      {"history through clean", "history.json",
       [](Harness& h, const SeededRecords&) {
         EXPECT_EQ(Harness::error_of(h.call("scan_disk")), "");
         return h.call("clean", clean_args({"user-logs|~/Library/Logs/Old30"}));
       },
       true},
      {"history through undo", "history.json",
       [](Harness& h, const SeededRecords& s) { return h.call("undo", {{"cleanupId", s.cleanup_id}}); }, true},
      {"snapshot through scan_disk", "last-scan.json",
       [](Harness& h, const SeededRecords&) { return h.call("scan_disk"); }, false},
  };
}

void expect_records_whole(const fs::path& data, const SeededRecords& s) {
  for (const auto& [name, content] : s.bytes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(data / name), content);
  }
}

TEST(FaultStore, UnwritableDataFolderKeepsEveryRecordWholeAndAnswersTheSystemText) {
  for (const auto& c : save_cases()) {
    SCOPED_TRACE(c.label);
    AppHome a;
    const SeededRecords s = seed(a.data);
    ASSERT_FALSE(s.cleanup_id.empty());
    ASSERT_EQ(::chmod(a.data.c_str(), 0555), 0);

    std::optional<app::Answer> answer;
    // The harness is made on the restricted thread so its worker threads
    // inherit the dropped override too.
    ASSERT_TRUE(testkit::run_without_read_override([&] {
      Harness h;
      answer = c.run(h, s);
    }));
    ::chmod(a.data.c_str(), 0755);
    ASSERT_TRUE(answer.has_value());
    if (c.answers_error)
      EXPECT_EQ(Harness::error_of(*answer), std::strerror(EACCES));
    else
      EXPECT_EQ(Harness::error_of(*answer), "");
    expect_records_whole(a.data, s);
  }
}

TEST(FaultStore, FullDiskKeepsEveryRecordWholeAndAnswersTheSystemText) {
  for (const auto& c : save_cases()) {
    SCOPED_TRACE(c.label);
    AppHome a;
    const SeededRecords s = seed(a.data);
    ASSERT_FALSE(s.cleanup_id.empty());
    Harness h;
    std::optional<app::Answer> answer;
    {
      // Smaller than any of the three records: the first block of the
      // temporary file is the last that fits.
      FileSizeLimit full(64);
      ASSERT_TRUE(full.ok());
      answer = c.run(h, s);
    }
    ASSERT_TRUE(answer.has_value());
    if (c.answers_error)
      EXPECT_EQ(Harness::error_of(*answer), std::strerror(EFBIG));
    else
      EXPECT_EQ(Harness::error_of(*answer), "");
    expect_records_whole(a.data, s);
    // Room again: the next save goes through and reads back.
    EXPECT_EQ(Harness::error_of(h.call("set_settings", {{"theme", "dark"}})), "");
    EXPECT_EQ(store::load_settings(a.data).theme, "dark");
  }
}

constexpr const char* kNoSpaceChild = "DRAVELLE_NO_SPACE_CHILD";

// Runs inside a mount namespace whose data folder is a tiny tmpfs: seeds the
// records, fills the disk to the last byte, then makes every save fail.
class NoSpaceChild : public ::testing::Test {
 public:
  void TestBody() override {
    const fs::path data = store::data_dir_for(std::getenv("HOME"));
    const SeededRecords s = seed(data);
    ASSERT_FALSE(s.cleanup_id.empty());
    int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
    for (const auto& c : save_cases()) {
      SCOPED_TRACE(c.label);
      Harness h;
      const app::Answer answer = c.run(h, s);
      EXPECT_EQ(Harness::error_of(answer), c.answers_error ? std::strerror(ENOSPC) : "");
      expect_records_whole(data, s);
    }
  }
};

[[maybe_unused]] const bool kNoSpaceChildRegistered = [] {
  if (!std::getenv(kNoSpaceChild)) return false;
  ::testing::RegisterTest("FaultStoreChild", "NoSpaceLeft", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> NoSpaceChild* { return new NoSpaceChild(); });
  return true;
}();

TEST(FaultStore, DiskWithNoSpaceLeftKeepsEveryRecordWholeAndAnswersTheSystemText) {
  // A real full disk needs a small file system of its own: a tmpfs mounted
  // over the data folder in a private mount namespace.
  const std::vector<std::string> unshare = ::geteuid() == 0 ? std::vector<std::string>{"-m"}
                                                            : std::vector<std::string>{"-r", "-m"};
  std::vector<std::string> probe = unshare;
  probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp"});
  auto can = proc::run("unshare", probe);
  if (!can || !can->success()) GTEST_SKIP() << "no mount namespace here; the file-size limit test stands in";

  AppHome a;
  fs::create_directories(a.data);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  ScopedEnv child{kNoSpaceChild, "1"};
  std::vector<std::string> args = unshare;
  args.insert(args.end(), {"sh", "-c", "mount -t tmpfs -o size=256k tmpfs \"$1\" && exec \"$2\" --gtest_filter=FaultStoreChild.NoSpaceLeft",
                           "sh", a.data.string(), exe});
  auto ran = proc::run("unshare", args);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(ran->success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out;
}

TEST(FaultStore, BrokenHistoryIsKeptAsideWhenACleanRecordsItsRun) {
  const std::pair<const char*, std::string> broken[] = {
      {"not JSON", "{\"id\": \"c1\", oops"},
      {"invalid UTF-8", std::string("[{\"id\": \"c\xff\xfe\"}]")},
      {"wrong shape", "{\"history\": []}"},
      {"record without outcomes",
       R"([{"id": "c1700000000", "at": 1700000000, "bytes_moved": 10, "entries": []}])"},
      {"trailing text", "[] []"},
      {"empty file", ""},
  };
  for (const auto& [label, text] : broken) {
    SCOPED_TRACE(label);
    AppHome a;
    write_file(a.data / "history.json", text);
    Harness h;
    ASSERT_EQ(Harness::error_of(h.call("scan_disk")), "");
    auto cleaned = h.call("clean", clean_args({"user-caches|~/Library/Caches/com.old.app"}));
    ASSERT_EQ(Harness::error_of(cleaned), "");
    ASSERT_TRUE((*cleaned)["cleanup_id"].is_string());

    const auto history = store::load_history(a.data);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, (*cleaned)["cleanup_id"].get<std::string>());
    const auto aside = kept_aside(a.data / "history.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text);
  }
}

TEST(FaultStore, BrokenSettingsAreKeptAsideWhenASettingChanges) {
  AppHome a;
  const std::string text = "{\"theme\": \"dark\", \"theme\": \"light\"}";
  write_file(a.data / "settings.json", text);
  Harness h;
  ASSERT_EQ(Harness::error_of(h.call("set_settings", {{"remindDays", 14}})), "");
  EXPECT_EQ(store::load_settings(a.data).remind_days, 14u);
  const auto aside = kept_aside(a.data / "settings.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), text);
}

// Named pipes planted by a test: opens their reading ends on request, so that
// a writer stuck in opening one goes on, and closes them when it is dropped
// (after the harness has waited for every job).
class FifoRelease {
 public:
  void add(fs::path p) { fifos_.push_back(std::move(p)); }
  void release() {
    for (const auto& f : fifos_) {
      int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~FifoRelease() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<fs::path> fifos_;
  std::vector<int> fds_;
};

TEST(FaultStore, SavesNeverWriteIntoWhatStandsAtTheOldTemporaryNames) {
  struct Row {
    const char* label;
    void (*plant)(const fs::path& at, const fs::path& victim);
  } rows[] = {
      {"hard link", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }},
      {"symbolic link", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  constexpr auto kLimit = std::chrono::seconds(20);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    AppHome a;
    const fs::path handoff = a.home / "Dravelle-AI-Handoff";
    const fs::path planted[] = {a.data / "settings.tmp", a.data / "history.tmp", a.data / "last-scan.tmp",
                                handoff / "dravelle-status.tmp"};
    fs::create_directories(a.data);
    fs::create_directories(handoff);
    FifoRelease fifos;
    for (const auto& p : planted) {
      const fs::path victim = a.home / ("victim-" + p.filename().string());
      write_file(victim, "the user's own file");
      row.plant(p, victim);
      fifos.add(p);
    }
    {
      Harness h;
      EXPECT_EQ(Harness::error_of(h.call("scan_disk", nlohmann::json::object(), kLimit)), "");
      EXPECT_EQ(Harness::error_of(h.call("set_settings", {{"theme", "light"}}, kLimit)), "");
      auto cleaned = h.call("clean", clean_args({"user-caches|~/Library/Caches/com.old.app"}), kLimit);
      EXPECT_EQ(Harness::error_of(cleaned), "");
      // A status write that hung would still hold the busy guard here.
      EXPECT_EQ(Harness::error_of(h.call("scan_disk", nlohmann::json::object(), kLimit)), "");
      fifos.release();
    }
    for (const auto& p : planted) {
      SCOPED_TRACE(p.filename().string());
      EXPECT_EQ(read_file(a.home / ("victim-" + p.filename().string())), "the user's own file");
    }
    EXPECT_EQ(store::load_settings(a.data).theme, "light");
    EXPECT_EQ(store::load_history(a.data).size(), 1u);
    EXPECT_TRUE(jsonr::parse(read_file(a.data / "last-scan.json")).ok());
    EXPECT_TRUE(jsonr::parse(read_file(handoff / "dravelle-status.json")).ok());
  }
}

TEST(FaultStore, ACleanNeverTakesAnIdThatIsInTheHistory) {
  AppHome a;
  // Ids of every second from now to two minutes on are taken, as after a
  // burst of cleanups or a clock set back.
  const std::uint64_t now = epoch_seconds();
  std::vector<store::Cleanup> seeded;
  std::set<std::string> taken;
  for (std::uint64_t t = now + 120; t + 1 >= now; --t) {
    store::Cleanup c;
    c.id = "c" + std::to_string(t);
    c.at = t;
    seeded.push_back(c);
    taken.insert(c.id);
  }
  ASSERT_TRUE(store::save_history(a.data, seeded).ok());
  Harness h;
  ASSERT_EQ(Harness::error_of(h.call("scan_disk")), "");
  auto cleaned = h.call("clean", clean_args({"user-caches|~/Library/Caches/com.old.app"}));
  ASSERT_EQ(Harness::error_of(cleaned), "");
  const std::string id = (*cleaned)["cleanup_id"].get<std::string>();
  EXPECT_EQ(taken.count(id), 0u) << id;
  EXPECT_EQ(id.substr(0, 1), "c");
  const auto history = store::load_history(a.data);
  ASSERT_EQ(history.size(), seeded.size() + 1);
  EXPECT_EQ(history.front().id, id);
  EXPECT_EQ(history.front().outcomes.size(), 1u);
}

// Cleanups recorded before: each moved one folder, now in the Trash, with its record.
struct Recorded {
  std::string id;
  std::vector<std::string> originals;
};

TEST(FaultStore, OverlappingUndosAndCleansLoseNoRecordOrMark) {
  AppHome a;
  const fs::path trash = a.home / ".Trash";
  constexpr int kRecorded = 24;   // cleanups undone while the cleans run
  constexpr int kCleans = 12;     // cleans run one after another meanwhile
  std::vector<Recorded> recorded;
  std::vector<store::Cleanup> history;
  for (int n = 0; n < kRecorded; ++n) {
    store::Cleanup c;
    c.id = "c" + std::to_string(1600000000 + n);
    c.at = 1600000000 + n;
    Recorded r{c.id, {}};
    for (int k = 0; k < 2; ++k) {
      const std::string name = "old-" + std::to_string(n) + "-" + std::to_string(k);
      write_file(trash / name / "f", name);
      const std::string original = "~/Library/Caches/Gone/" + name;
      c.entries.push_back(JournalEntry{original, "user-caches|" + original, (trash / name).string(), 100});
      c.outcomes.push_back(Outcome{"user-caches|" + original, "moved", "1 moved, 0 skipped", 100});
      r.originals.push_back(original);
    }
    history.insert(history.begin(), c);
    recorded.push_back(r);
  }
  ASSERT_TRUE(store::save_history(a.data, history).ok());
  std::vector<std::string> clean_ids;
  for (int n = 0; n < kCleans; ++n) {
    a.fx.tree("Library/Caches/com.many." + std::to_string(n), 1, 1000, 10);
    clean_ids.push_back("user-caches|~/Library/Caches/com.many." + std::to_string(n));
  }
  // Slow Finder: every move and put-back overlaps others.
  ScopedEnv slow{"DRAVELLE_FAKE_FINDER_DELAY_MS", "20"};

  Harness h;
  ASSERT_EQ(Harness::error_of(h.call("scan_disk")), "");
  std::vector<std::shared_ptr<app::testing::Pending>> undos;
  for (const auto& r : recorded) undos.push_back(h.start("undo", {{"cleanupId", r.id}}));
  for (const auto& id : clean_ids) {
    auto answer = h.call("clean", clean_args({id}), std::chrono::seconds(120));
    ASSERT_EQ(Harness::error_of(answer), "") << id;
    EXPECT_TRUE((*answer)["cleanup_id"].is_string()) << id;
  }
  for (std::size_t n = 0; n < undos.size(); ++n) {
    auto answer = undos[n]->wait(std::chrono::seconds(120));
    ASSERT_EQ(Harness::error_of(answer), "") << recorded[n].id;
    EXPECT_EQ((*answer)["restored"].size(), 2u) << recorded[n].id << ": " << answer->dump();
  }

  const auto after = store::load_history(a.data);
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kRecorded + kCleans));
  // Every clean is recorded, newest first, each with its one item.
  std::multiset<std::string> cleaned_items;
  for (std::size_t n = 0; n < static_cast<std::size_t>(kCleans); ++n) {
    const auto& c = after[kCleans - 1 - n];
    ASSERT_EQ(c.outcomes.size(), 1u);
    EXPECT_EQ(c.outcomes[0].item_id, clean_ids[n]);
    EXPECT_EQ(c.outcomes[0].status, "moved");
    EXPECT_EQ(c.id.substr(0, 1), "c");
    cleaned_items.insert(c.outcomes[0].item_id);
  }
  EXPECT_EQ(cleaned_items.size(), clean_ids.size());
  // Every undo's marks are there, in the record it undid.
  for (const auto& r : recorded) {
    SCOPED_TRACE(r.id);
    auto it = std::find_if(after.begin(), after.end(), [&](const store::Cleanup& c) { return c.id == r.id; });
    ASSERT_NE(it, after.end());
    std::vector<std::string> undone = it->undone;
    std::sort(undone.begin(), undone.end());
    std::vector<std::string> want = r.originals;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(undone, want);
    for (const auto& o : r.originals) EXPECT_TRUE(present(expand(o, a.home))) << o;
  }
}

}  // namespace
