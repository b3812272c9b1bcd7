/*
 * Tests the store against real files in temporary folders. The cases cover how each stored file
 * reads, including broken text and odd entries at the stored names, and the exact text each save
 * writes. They also cover the history cap and undo marks, keeping broken files aside, the atomic
 * and fresh-name writes, id choice in record_cleanup, and the project folder checks. Thread tests
 * race many changes against one folder. One test starts copies of this binary that run
 * RecordsWriterProcess against a shared folder, so the lock file is exercised across processes.
 * Records are compared as compact JSON text.
 */
#include "store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "paths.h"
#include "testkit.h"

namespace dravelle::store {
namespace {

using testkit::TempDir;

// Compact JSON of a record, so two records compare equal exactly when every field does, with no
// operator== needed.
std::string dump(const Settings& s) {
  nlohmann::ordered_json j = s;
  return j.dump();
}
std::string dump(const std::vector<Cleanup>& h) {
  nlohmann::ordered_json j = h;
  return j.dump();
}

// A history record with one entry and one outcome of 4096 bytes each; callers vary only id and at.
Cleanup record(std::string id, std::uint64_t at) {
  Cleanup c;
  c.id = std::move(id);
  c.at = at;
  c.bytes_moved = 4096;
  c.entries.push_back(JournalEntry{"~/Library/Caches/x", "cache|~/Library/Caches/x", "/Users/u/.Trash/x", 4096});
  c.outcomes.push_back(Outcome{"cache|~/Library/Caches/x", "moved", "1 moved", 4096});
  return c;
}

// Files in dir named <stem>.broken-..., the copies kept aside from a broken file.
std::vector<fs::path> broken_copies(const fs::path& dir, const std::string& stem) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(stem + ".broken-", 0) == 0) out.push_back(e.path());
  return out;
}

// Each case writes its text as settings.json in a fresh folder, or writes nothing, and expects
// load_settings to equal want. Every case that does not read must give the plain defaults, never a
// record with some fields filled.
TEST(Store, SettingsReaderCases) {
  Settings dark;
  dark.theme = "dark";
  dark.remind_days = 7;
  Settings full;
  full.theme = "light";
  full.project_roots = {"~/code", "~/work"};
  full.welcomed = true;
  full.privacy = "folders";
  full.ai_model = "m";
  full.consent_cli = full.consent_api = full.consent_vantrel = full.api_enabled = true;
  // Largest uint32_t value, which must read back. The "too large" case below is one past it and
  // must fail.
  full.remind_days = 4294967295u;
  full.apps_prompt = "kept";
  full.perms_seen = true;

  struct Case {
    const char* label;
    std::optional<std::string> text;  // none: no file
    Settings want;
  } cases[] = {
      {"no file", std::nullopt, Settings{}},
      {"empty object", "{}", Settings{}},
      {"some keys, rest defaulted", R"({"theme":"dark","remind_days":7})", dark},
      {"unknown keys skipped, even twice", R"({"zzz":1,"theme":"dark","zzz":[2],"remind_days":7})", dark},
      {"every key", dump(full), full},
      {"white space around", " \n\t{\"theme\":\"dark\",\"remind_days\":7}\n ", dark},
      {"empty file", "", Settings{}},
      {"not JSON", "{\"theme\":", Settings{}},
      {"trailing text", R"({"theme":"dark"} {})", Settings{}},
      {"not UTF-8", "{\"theme\":\"d\xff\"}", Settings{}},
      {"not UTF-8 in an unknown key", "{\"theme\":\"dark\",\"x\":\"\xc3\"}", Settings{}},
      {"wrong type", R"({"theme":"dark","welcomed":"yes"})", Settings{}},
      {"remind_days negative", R"({"theme":"dark","remind_days":-1})", Settings{}},
      {"remind_days too large", R"({"theme":"dark","remind_days":4294967296})", Settings{}},
      {"remind_days as text", R"({"theme":"dark","remind_days":"7"})", Settings{}},
      {"remind_days fractional", R"({"theme":"dark","remind_days":7.5})", Settings{}},
      {"null for a text", R"({"theme":null})", Settings{}},
      {"list holding a number", R"({"project_roots":["~/a",1]})", Settings{}},
      {"key given twice", R"({"theme":"dark","theme":"light"})", Settings{}},
      {"array instead of object", R"([{"theme":"dark"}])", Settings{}},
  };
  // A fresh folder per case, so no file left by one case is seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    if (c.text) testkit::write_file(tmp / "settings.json", *c.text);
    EXPECT_EQ(dump(load_settings(tmp.path())), dump(c.want));
  }
}

// Two ways a file can be present yet unreadable: a folder at the name, and a file with no
// permissions. Both must read as absent.
TEST(Store, UnreadableFilesReadAsAbsent) {
  TempDir tmp;
  fs::create_directories(tmp / "settings.json");  // a folder in the file's place
  EXPECT_EQ(dump(load_settings(tmp.path())), dump(Settings{}));

  testkit::write_file(tmp / "history.json", dump(std::vector<Cleanup>{record("c1", 1)}));
  ::chmod((tmp / "history.json").c_str(), 0);
  // Starts non-empty, so the check below shows that load_history really replaced it.
  std::vector<Cleanup> seen{record("x", 0)};
  // The load runs inside run_without_read_override, and the helper must report that it ran the
  // body.
  ASSERT_TRUE(testkit::run_without_read_override([&] { seen = load_history(tmp.path()); }));
  EXPECT_TRUE(seen.empty());
}

// A named pipe at a stored name would block an open for reading, and a link would lead to a file
// elsewhere. Readers must treat both as no stored file and give defaults. A later save must put a
// plain file at the name while the link's target keeps its text.
TEST(Store, ReadersNeverWaitOnOrFollowWhatStandsAtAStoredName) {
  const std::string good_history = dump(std::vector<Cleanup>{record("c1", 1)});
  // Aggregate initialisation sets the first field, theme.
  const std::string good_settings = dump(Settings{"dark"});
  struct Row {
    const char* label;
    bool fifo;  // else a symbolic link to a readable file of the right shape
  } rows[] = {{"named pipe", true}, {"symbolic link", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tmp;
    testkit::write_file(tmp / "elsewhere/history.json", good_history);
    testkit::write_file(tmp / "elsewhere/settings.json", good_settings);
    fs::create_directories(tmp / "data");
    for (const char* name : {"history.json", "settings.json"}) {
      if (row.fifo) {
        ASSERT_EQ(::mkfifo((tmp / "data" / name).c_str(), 0600), 0);
      } else {
        fs::create_symlink(tmp / "elsewhere" / name, tmp / "data" / name);
      }
    }
    // Reading runs on another thread, so a reader stuck on a pipe shows up as a timeout rather
    // than hanging the test.
    auto reading = std::async(std::launch::async, [&] {
      return std::make_pair(load_history(tmp / "data").size(), dump(load_settings(tmp / "data")));
    });
    // Ten seconds without an answer counts as waiting on the pipe. The loop below then unblocks
    // the reader so get() can return.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a reader waits on a named pipe";
      // Let each waiting reader see an empty file.
      do {
        for (const char* name : {"history.json", "settings.json"}) {
          // A non-blocking write-only open of a pipe fails while no reader has it open, so the
          // loop retries every 100 ms until the reader's open has happened.
          int fd = ::open((tmp / "data" / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      } while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    }
    auto [history_size, settings] = reading.get();
    // Neither a pipe nor a link counts as the stored file, so both loads give empty defaults.
    EXPECT_EQ(history_size, 0u);
    EXPECT_EQ(settings, dump(Settings{}));

    // A save replaces what stands there and leaves what a link leads to alone.
    ASSERT_TRUE(add_cleanup(tmp / "data", record("c2", 2)).ok());
    ASSERT_TRUE(save_settings(tmp / "data", Settings{"light"}).ok());
    // One record, not two: the c1 in the linked file was never read into the history.
    EXPECT_EQ(load_history(tmp / "data").size(), 1u);
    // The saved file replaced the link or pipe itself, so the stored name now reads as a plain
    // file.
    EXPECT_EQ(load_settings(tmp / "data").theme, "light");
    EXPECT_EQ(testkit::read_file(tmp / "elsewhere/history.json"), good_history);
    EXPECT_EQ(testkit::read_file(tmp / "elsewhere/settings.json"), good_settings);
  }
}

// good fills every field and adds an unknown key. defaulted leaves out undone, and the optional
// trashed and bytes fields. In each broken case a single bad record, or bad text around the list,
// makes the whole history read as empty.
TEST(Store, HistoryReaderCases) {
  const std::string good =
      R"({"id":"c2","at":2,"bytes_moved":5,"entries":[{"original":"~/a","item_id":"r|~/a","trashed":"/t/a","bytes":5}],)"
      R"("outcomes":[{"item_id":"r|~/a","status":"moved","detail":"","bytes":5}],"undone":["~/a"],"new_key":{}})";
  const std::string defaulted =
      R"({"id":"c1","at":1,"bytes_moved":0,"entries":[{"original":"~/b","item_id":"r|~/b"}],)"
      R"("outcomes":[{"item_id":"r|~/b","status":"refused","detail":"why"}]})";
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::vector<std::string> ids;  // empty: the history reads as empty
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"empty list", "[]", {}},
      {"two records, defaults filled", "[" + good + "," + defaulted + "]", {"c2", "c1"}},
      {"record without id", R"([{"at":1,"bytes_moved":0,"entries":[],"outcomes":[]}])", {}},
      {"record without at", R"([{"id":"c","bytes_moved":0,"entries":[],"outcomes":[]}])", {}},
      {"record without bytes_moved", R"([{"id":"c","at":1,"entries":[],"outcomes":[]}])", {}},
      {"record without entries", R"([{"id":"c","at":1,"bytes_moved":0,"outcomes":[]}])", {}},
      {"record without outcomes", R"([{"id":"c","at":1,"bytes_moved":0,"entries":[]}])", {}},
      {"one broken record among good ones",
       "[" + good + R"(,{"id":"c","at":-1,"bytes_moved":0,"entries":[],"outcomes":[]}])", {}},
      {"entry without original", R"([{"id":"c","at":1,"bytes_moved":0,"entries":[{"item_id":"x"}],"outcomes":[]}])", {}},
      {"outcome without detail",
       R"([{"id":"c","at":1,"bytes_moved":0,"entries":[],"outcomes":[{"item_id":"x","status":"moved"}]}])", {}},
      {"undone holding a number", R"([{"id":"c","at":1,"bytes_moved":0,"entries":[],"outcomes":[],"undone":[1]}])", {}},
      {"key twice", R"([{"id":"c","id":"d","at":1,"bytes_moved":0,"entries":[],"outcomes":[]}])", {}},
      {"object instead of list", "{" + std::string(R"("c":)") + good + "}", {}},
      {"trailing text", "[" + good + "]]", {}},
      {"not UTF-8", "[" + good + "]\xff", {}},
  };
  // Compared as the list of ids in file order, which is newest first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    if (c.text) testkit::write_file(tmp / "history.json", *c.text);
    auto h = load_history(tmp.path());
    std::vector<std::string> ids;
    for (const auto& r : h) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
  }

  // Fields left out of defaulted come back empty or zero, and the unknown new_key in good is
  // skipped without error.
  TempDir tmp;
  testkit::write_file(tmp / "history.json", "[" + good + "," + defaulted + "]");
  auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].undone, std::vector<std::string>{"~/a"});
  EXPECT_EQ(h[0].entries.at(0).trashed, "/t/a");
  EXPECT_TRUE(h[1].undone.empty());
  EXPECT_EQ(h[1].entries.at(0).trashed, "");
  EXPECT_EQ(h[1].outcomes.at(0).bytes, 0u);
}

// Defaults are written with a two-space indent, keys in to_json's order, and no newline at the
// end.
TEST(Store, WritesSettingsInTheirExactForm) {
  TempDir tmp;
  ASSERT_TRUE(save_settings(tmp.path(), Settings{}).ok());
  EXPECT_EQ(testkit::read_file(tmp / "settings.json"),
            "{\n"
            "  \"theme\": \"system\",\n"
            "  \"project_roots\": [],\n"
            "  \"welcomed\": false,\n"
            "  \"privacy\": \"standard\",\n"
            "  \"ai_model\": \"claude-sonnet-4-5\",\n"
            "  \"consent_cli\": false,\n"
            "  \"consent_api\": false,\n"
            "  \"consent_vantrel\": false,\n"
            "  \"api_enabled\": false,\n"
            "  \"remind_days\": 0,\n"
            "  \"apps_prompt\": \"\",\n"
            "  \"perms_seen\": false\n"
            "}");

  // A non-empty list breaks over lines, one item per line at the next indent.
  Settings s;
  s.project_roots = {"~/code"};
  s.remind_days = 30;
  ASSERT_TRUE(save_settings(tmp.path(), s).ok());
  const std::string text = testkit::read_file(tmp / "settings.json");
  EXPECT_NE(text.find("  \"project_roots\": [\n    \"~/code\"\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"remind_days\": 30,\n"), std::string::npos) << text;
  // Round trip: what save_settings wrote reads back to the same record.
  EXPECT_EQ(dump(load_settings(tmp.path())), dump(s));
  // The temporary name beside the target is gone once the write has renamed it.
  EXPECT_FALSE(fs::exists(tmp / "settings.tmp"));
}

// An empty history is written as "[]" on one line. A record writes every field, with undone as an
// empty array.
TEST(Store, WritesHistoryInItsExactForm) {
  TempDir tmp;
  ASSERT_TRUE(save_history(tmp.path(), {}).ok());
  EXPECT_EQ(testkit::read_file(tmp / "history.json"), "[]");

  ASSERT_TRUE(add_cleanup(tmp.path(), record("c1700000000", 1700000000)).ok());
  EXPECT_EQ(testkit::read_file(tmp / "history.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"c1700000000\",\n"
            "    \"at\": 1700000000,\n"
            "    \"bytes_moved\": 4096,\n"
            "    \"entries\": [\n"
            "      {\n"
            "        \"original\": \"~/Library/Caches/x\",\n"
            "        \"item_id\": \"cache|~/Library/Caches/x\",\n"
            "        \"trashed\": \"/Users/u/.Trash/x\",\n"
            "        \"bytes\": 4096\n"
            "      }\n"
            "    ],\n"
            "    \"outcomes\": [\n"
            "      {\n"
            "        \"item_id\": \"cache|~/Library/Caches/x\",\n"
            "        \"status\": \"moved\",\n"
            "        \"detail\": \"1 moved\",\n"
            "        \"bytes\": 4096\n"
            "      }\n"
            "    ],\n"
            "    \"undone\": []\n"
            "  }\n"
            "]");
  EXPECT_FALSE(fs::exists(tmp / "history.tmp"));
}

// 201 adds with at 0 to 200 leave 200 records: the newest, c200, first, and c0 dropped from the
// end.
TEST(Store, AddCleanupKeepsTheNewest200First) {
  TempDir tmp;
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(add_cleanup(tmp.path(), record("c" + std::to_string(i), i)).ok());
  auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().id, "c200");
  EXPECT_EQ(h.back().id, "c1");
  // Same id again: no check, a second record.
  ASSERT_TRUE(add_cleanup(tmp.path(), record("c200", 300)).ok());
  h = load_history(tmp.path());
  EXPECT_EQ(h[0].id, "c200");
  EXPECT_EQ(h[1].id, "c200");
  // One more add pushed c1 out, so c2 is now last.
  EXPECT_EQ(h.back().id, "c2");
}

// Two records share the id c1. The second add is newest and first, so mark_undone finds it and
// leaves the older one unmarked.
TEST(Store, MarkUndoneAddsEachPathOnceToTheNewestMatch) {
  TempDir tmp;
  ASSERT_TRUE(add_cleanup(tmp.path(), record("c1", 1)).ok());
  ASSERT_TRUE(add_cleanup(tmp.path(), record("c1", 2)).ok());
  // "~/a" given twice in one call is added once. The next call adds only "~/c", since "~/b" is
  // already there.
  ASSERT_TRUE(mark_undone(tmp.path(), "c1", {"~/a", "~/b", "~/a"}).ok());
  ASSERT_TRUE(mark_undone(tmp.path(), "c1", {"~/b", "~/c"}).ok());
  auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].undone, (std::vector<std::string>{"~/a", "~/b", "~/c"}));
  EXPECT_TRUE(h[1].undone.empty());

  const std::string before = testkit::read_file(tmp / "history.json");
  // An unknown id changes no record, and the rewritten file is the same byte for byte.
  ASSERT_TRUE(mark_undone(tmp.path(), "c9", {"~/a"}).ok());
  EXPECT_EQ(testkit::read_file(tmp / "history.json"), before);

  // With no history at all, the (empty) history is still written back.
  TempDir empty;
  ASSERT_TRUE(mark_undone(empty.path(), "c1", {"~/a"}).ok());
  EXPECT_EQ(testkit::read_file(empty / "history.json"), "[]");
}

// 12 threads each add 8 records and mark each one twice. If any read-change-write overlapped
// another, a record or a mark would be lost. The second mark repeats the record's own path, so
// each record must end with that path, then "~/x".
TEST(Store, OverlappingChangesOfTheHistoryAreAllKept) {
  TempDir tmp;
  constexpr int kThreads = 12, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(add_cleanup(tmp.path(), record(id, 1)).ok());
        EXPECT_TRUE(mark_undone(tmp.path(), id, {"~/" + id}).ok());
        EXPECT_TRUE(mark_undone(tmp.path(), id, {"~/x", "~/" + id}).ok());
      }
    });
  }
  // A reader meanwhile always sees a whole file.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      // A read that finds no file yet, or empty text, is skipped. Any other text must parse, which
      // a half-written file would not.
      auto text = read_text_file(tmp / "history.json");
      if (text && !text->empty()) {
        EXPECT_TRUE(jsonr::parse(*text).ok());
      }
    }
  });
  for (auto& th : threads) th.join();
  reader.join();

  auto h = load_history(tmp.path());
  // All 96 records survived the race.
  ASSERT_EQ(h.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& c : h) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.undone, (std::vector<std::string>{"~/" + c.id, "~/x"}));
  }
}

// Names in `dir` other than the ones given: what a write left behind.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// Each name, with or without dots or an extension, is written twice into folders that do not exist
// yet. The second write replaces the first, and nothing else remains beside it.
TEST(Store, WriteAtomicReplacesTheTargetAndLeavesNothingBehind) {
  for (const char* name : {"settings.json", "history.json", "a.b.json", "plain"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path target = tmp / "made/here" / name;
    ASSERT_TRUE(write_atomic(target, "one").ok());
    ASSERT_TRUE(write_atomic(target, "two").ok());
    EXPECT_EQ(testkit::read_file(target), "two");
    EXPECT_EQ(others_in(tmp / "made/here", {name}), std::vector<std::string>{});
  }
}

// Opens the reading end of a named pipe without blocking, which lets a writer
// stuck in opening its other end go on; the caller closes it once that writer is done.
int release_fifo(const fs::path& fifo) { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// Something planted at <stem>.tmp beside the target must never receive the bytes, whether it is a
// symbolic link, a hard link to another file, or a named pipe. The write must still succeed, the
// target must hold "new", the victim must keep "keep", and the planted entry must stay in place.
TEST(Store, WriteAtomicNeverWritesIntoWhatStandsAtTheOldTemporaryName) {
  struct Row {
    const char* label;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
  } rows[] = {
      {"symbolic link", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"hard link", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }},
      {"named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& row : rows) {
    for (const char* name : {"settings", "history", "last-scan", "dravelle-status"}) {
      SCOPED_TRACE(std::string(row.label) + " at " + name + ".tmp");
      TempDir tmp;
      const fs::path target = tmp / "data" / (std::string(name) + ".json");
      const fs::path planted = tmp / "data" / (std::string(name) + ".tmp");
      testkit::write_file(tmp / "victim", "keep");
      testkit::write_file(target, "old");
      row.plant(planted, tmp / "victim");
      // Writing runs on another thread, so a write stuck opening the pipe shows up as a timeout.
      auto writing = std::async(std::launch::async, [&] { return write_atomic(target, "new"); });
      int released = -1;
      if (writing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the write hangs on what stands at the temporary name";
        released = release_fifo(planted);
      }
      Status r = writing.get();
      // The read end is closed only after get() returns, so the writer is never left blocked
      // again.
      if (released >= 0) ::close(released);
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(testkit::read_file(target), "new");
      EXPECT_EQ(testkit::read_file(tmp / "victim"), "keep");
      // What was planted is not ours to remove.
      EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
    }
  }
}

// write_new_file must refuse any name already taken, with the text "File exists". write_fresh_file
// must then pick another name beside it, request-....json. Either way the new file is a plain file
// with mode 0600 and one link, and whatever stood at the name is left unchanged.
TEST(Store, NewFilesAreNeverWrittenThroughWhatStandsAtTheirName) {
  struct Row {
    const char* label;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
  } rows[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file", [](const fs::path& at, const fs::path&) { testkit::write_file(at, "leftover"); }},
      {"symbolic link", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"hard link", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }},
      {"named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& row : rows) {
    for (const bool fresh_name : {false, true}) {
      SCOPED_TRACE(std::string(row.label) + (fresh_name ? ", write_fresh_file" : ", write_new_file"));
      TempDir tmp;
      const fs::path at = tmp / "request.json";
      testkit::write_file(tmp / "victim", "keep");
      row.plant(at, tmp / "victim");
      const auto before = testkit::tree_contents(tmp.path());
      // symlink_status, so a planted link counts as taken without being followed.
      const bool taken = fs::exists(fs::symlink_status(at));

      // Both calls are made to return the path written; for write_new_file that is the name asked
      // for.
      auto writing = std::async(std::launch::async, [&]() -> Result<fs::path> {
        if (fresh_name) return write_fresh_file(at, "new", 0600);
        if (auto w = write_new_file(at, "new", 0600); !w) return fail(w.error());
        return at;
      });
      ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waits on the pipe";
      const auto written = writing.get();
      if (taken && !fresh_name) {
        EXPECT_EQ(written ? std::string("written") : written.error(), "File exists");
      } else {
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(testkit::read_file(*written), "new");
        struct stat st {};
        ASSERT_EQ(::lstat(written->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // One link means the new file shares no inode with the victim.
        EXPECT_EQ(st.st_nlink, 1u);
        if (taken) {
          EXPECT_EQ(written->parent_path(), tmp.path());
          EXPECT_EQ(written->filename().string().rfind("request-", 0), 0u) << *written;
          EXPECT_EQ(written->extension(), ".json");
          // Removed, so the tree compares equal to its earlier contents below.
          fs::remove(*written);
        } else {
          EXPECT_EQ(*written, at) << "the name wanted, when free";
        }
      }
      if (taken) EXPECT_EQ(testkit::tree_contents(tmp.path()), before) << "what stood at the name is left as it was";
    }
  }
}

// Eight writers race 20 writes each of 200000+t bytes of one letter. The final file must be
// exactly one of the texts, not a mix or a cut, and no temporary file may remain.
TEST(Store, OverlappingWritesOfOneFileEachLandWhole) {
  TempDir tmp;
  const fs::path target = tmp / "status.json";
  constexpr int kWriters = 8, kEach = 20;
  std::vector<std::string> texts;
  // Each text differs in both length and letter, so any mix or truncation matches none of them.
  for (int t = 0; t < kWriters; ++t) texts.push_back(std::string(200000 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(write_atomic(target, texts[t]).ok());
    });
  for (auto& th : threads) th.join();
  const std::string last = testkit::read_file(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), last), texts.end()) << "a mixed or cut file of " << last.size();
  EXPECT_EQ(others_in(tmp.path(), {"status.json"}), std::vector<std::string>{});
}

// Each case makes the save fail at a different step. It expects the operating system's error text,
// the old history unchanged where there was one, and no .tmp file left in the folder.
TEST(Store, FailedWriteLeavesThePreviousFileWhole) {
  const std::string old = dump(std::vector<Cleanup>{record("c1", 1)});
  struct Case {
    const char* label;
    std::function<fs::path(const TempDir&)> setup;  // returns the data folder
    bool drop_override;
    const char* error;
  } cases[] = {
      {"folder not writable",
       [&](const TempDir& t) {
         testkit::write_file(t / "data/history.json", old);
         ::chmod((t / "data").c_str(), 0555);
         return t / "data";
       },
       true, "Permission denied"},
      {"data folder cannot be created",
       [&](const TempDir& t) {
         testkit::write_file(t / "home", "a file");
         return t / "home/data";
       },
       false, "Not a directory"},
      {"a folder in the file's place",
       [&](const TempDir& t) {
         fs::create_directories(t / "data/history.json");
         return t / "data";
       },
       false, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const fs::path dir = c.setup(tmp);
    // Only the read-only folder case has a readable old file to compare against.
    const bool had_file = fs::is_regular_file(dir / "history.json");
    Status r;
    auto run = [&] { r = add_cleanup(dir, record("c2", 2)); };
    // The read-only folder case runs under run_without_read_override, as the unreadable-file tests
    // do.
    if (c.drop_override) {
      ASSERT_TRUE(testkit::run_without_read_override(run));
    } else {
      run();
    }
    ASSERT_FALSE(r.ok());
    // The error text comes from the operating system for the step that failed.
    EXPECT_EQ(r.error(), c.error);
    if (had_file) {
      EXPECT_EQ(testkit::read_file(dir / "history.json"), old);
    }
    // A temporary file written before the failing step is gone again.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// Broken text is written, and then each save path runs over it. Exactly one copy holding the
// broken text must appear, and the main file must parse afterwards. A second save adds no copy,
// since the file now reads.
TEST(Store, BrokenFileIsKeptAsideBeforeASaveReplacesIt) {
  struct Case {
    const char* label;
    const char* file;
    const char* stem;
    std::function<Status(const fs::path&)> save;
  } cases[] = {
      {"settings", "settings.json", "settings", [](const fs::path& d) { return save_settings(d, Settings{}); }},
      {"history by add_cleanup", "history.json", "history", [](const fs::path& d) { return add_cleanup(d, record("c1", 1)); }},
      {"history by mark_undone", "history.json", "history", [](const fs::path& d) { return mark_undone(d, "c1", {"~/a"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    // Fails to parse as JSON, so it is broken for both readers.
    const std::string broken = "{\"theme\": \"dark\", oops";
    testkit::write_file(tmp / c.file, broken);
    ASSERT_TRUE(c.save(tmp.path()).ok());
    auto copies = broken_copies(tmp.path(), c.stem);
    ASSERT_EQ(copies.size(), 1u);
    // The copy keeps .json as its extension, after the broken- part of its name.
    EXPECT_EQ(copies[0].extension(), ".json");
    EXPECT_EQ(testkit::read_file(copies[0]), broken);
    EXPECT_TRUE(jsonr::parse(testkit::read_file(tmp / c.file)).ok());
    // Once the file reads again, later saves replace it without another copy.
    ASSERT_TRUE(c.save(tmp.path()).ok());
    EXPECT_EQ(broken_copies(tmp.path(), c.stem).size(), 1u);
  }

  // Files that read, or no file, get no copy.
  TempDir tmp;
  ASSERT_TRUE(save_settings(tmp.path(), Settings{}).ok());
  ASSERT_TRUE(save_settings(tmp.path(), Settings{}).ok());
  ASSERT_TRUE(add_cleanup(tmp.path(), record("c1", 1)).ok());
  EXPECT_TRUE(broken_copies(tmp.path(), "settings").empty());
  EXPECT_TRUE(broken_copies(tmp.path(), "history").empty());
}

// A history that is present but unreadable counts as broken too. add_cleanup keeps it aside and
// writes a history holding only the new record, because the old records could not be read into it.
TEST(Store, HistoryThatCannotBeReadIsKeptAsideToo) {
  TempDir tmp;
  const std::string old = dump(std::vector<Cleanup>{record("c1", 1)});
  testkit::write_file(tmp / "history.json", old);
  ::chmod((tmp / "history.json").c_str(), 0);
  Status r;
  ASSERT_TRUE(testkit::run_without_read_override([&] { r = add_cleanup(tmp.path(), record("c2", 2)); }));
  ASSERT_TRUE(r.ok()) << r.error();
  auto copies = broken_copies(tmp.path(), "history");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testkit::read_file(copies[0]), old);
  auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].id, "c2");
}

// keep_aside with stamp 100 must skip a name held by an earlier copy and one held by a link. It
// must take the next free name, history.broken-100-3.json, while the link and its target stay as
// they were.
TEST(Store, KeptAsideCopyTakesANameOfItsOwn) {
  TempDir tmp;
  const fs::path target = tmp / "history.json";
  testkit::write_file(target, "broken now");
  // Names a copy would take, already in use: an earlier copy, and a link to a file of the user's.
  testkit::write_file(tmp / "history.broken-100.json", "broken before");
  testkit::write_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "history.broken-100-2.json");
  ASSERT_TRUE(keep_aside(target, 100).ok());
  EXPECT_EQ(testkit::read_file(tmp / "history.broken-100.json"), "broken before");
  EXPECT_EQ(testkit::read_file(tmp / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp / "history.broken-100-2.json"));
  std::vector<std::string> holding_now;
  for (const auto& p : broken_copies(tmp.path(), "history"))
    if (!fs::is_symlink(p) && testkit::read_file(p) == "broken now") holding_now.push_back(p.filename().string());
  EXPECT_EQ(holding_now, std::vector<std::string>{"history.broken-100-3.json"});

  // Through a save: every name the copy could take this minute is taken.
  TempDir data;
  testkit::write_file(data / "history.json", "[oops");
  // Every stamp from one second before now to a minute after is taken. The copy made during
  // add_cleanup must find a name past those without replacing any of them.
  const std::uint64_t now = epoch_seconds();
  for (std::uint64_t t = now - 1; t < now + 60; ++t)
    testkit::write_file(data / ("history.broken-" + std::to_string(t) + ".json"), "not this one");
  ASSERT_TRUE(add_cleanup(data.path(), record("c1", 1)).ok());
  int copies = 0;
  for (const auto& p : broken_copies(data.path(), "history")) {
    const std::string text = testkit::read_file(p);
    if (text == "[oops") ++copies;
    else EXPECT_EQ(text, "not this one") << p;
  }
  // Exactly one copy holds the broken text, and every planted file still says "not this one".
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(load_history(data.path()).size(), 1u);
}

TEST(Store, SaveFailsAndKeepsTheFileWhenNoCopyCanBeKeptAside) {
  // Another user's history that this user can neither read, link nor copy
  // (left by a run as that user): replacing it would lose its records unseen.
  TempDir tmp;
  const fs::path target = tmp / "history.json";
  const std::string old = dump(std::vector<Cleanup>{record("c1", 1)});
  testkit::write_file(target, old);
  // The file is given to another owner and made readable by that owner only. run_as_plain_user
  // then runs the save without the rights to read or copy it.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  Status added;
  ASSERT_TRUE(testkit::run_as_plain_user([&] { added = add_cleanup(tmp.path(), record("c2", 2)); }));
  ASSERT_FALSE(added.ok());
  // With no copy possible, the save stops before the write and the file keeps its record.
  EXPECT_EQ(added.error(), "Permission denied");
  EXPECT_EQ(testkit::read_file(target), old);
  EXPECT_TRUE(broken_copies(tmp.path(), "history").empty());
}

// The stored ids are c100, c101 and c103. Each row's id must be the first free c<n> from at
// onward, counting every id handed out before it. At 100 the first call gives c102 and the next
// gives c104. At 99 the first call gives c99, and a second runs past c100 to c105 to reach c106.
TEST(Store, NewCleanupIdsAreNeverGivenTwice) {
  TempDir tmp;
  ASSERT_TRUE(save_history(tmp.path(), {record("c101", 1), record("c100", 1), record("c103", 1)}).ok());
  struct Row {
    std::uint64_t at;
    const char* want;
  } rows[] = {{100, "c102"}, {100, "c104"}, {103, "c105"}, {200, "c200"}, {99, "c99"}, {99, "c106"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    // The id passed in is replaced by the one chosen.
    auto id = record_cleanup(tmp.path(), record("ignored", row.at));
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, row.want);
    auto h = load_history(tmp.path());
    EXPECT_EQ(h.front().id, row.want);
    EXPECT_EQ(h.front().at, row.at);  // only the id moves on
  }

  // Many cleanups of one second from many threads.
  TempDir busy;
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(record_cleanup(busy.path(), record("", 5000)).ok());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& c : load_history(busy.path())) ids.insert(c.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The other process of ChangesFromSeveralProcessesAreAllKept: when started by
// it, records cleanups and settings changes into the data folder it was given.
TEST(Store, RecordsWriterProcess) {
  const char* job = std::getenv("DRAVELLE_TEST_RECORDS_WRITER");  // "<folder>|<tag>|<count>"
  if (!job) GTEST_SKIP() << "run by ChangesFromSeveralProcessesAreAllKept only";
  const std::string spec = job;
  // The folder is everything before the first bar, the count everything after the last, and the
  // tag lies between them.
  const auto bar1 = spec.find('|'), bar2 = spec.rfind('|');
  const fs::path dir = spec.substr(0, bar1);
  const std::string tag = spec.substr(bar1 + 1, bar2 - bar1 - 1);
  const int count = std::stoi(spec.substr(bar2 + 1));
  // Each round adds a record with at 7 and marks it, records another with at 9000 through
  // record_cleanup, and appends a project root. So each round leaves two records and one root.
  for (int i = 0; i < count; ++i) {
    const std::string id = tag + "-" + std::to_string(i);
    ASSERT_TRUE(add_cleanup(dir, record(id, 7)).ok()) << id;
    ASSERT_TRUE(mark_undone(dir, id, {"~/" + id}).ok()) << id;
    ASSERT_TRUE(record_cleanup(dir, record("", 9000)).ok()) << id;
    auto changed = update_settings(dir, [&](Settings& s) -> Status {
      s.project_roots.push_back("~/" + id);
      return {};
    });
    ASSERT_TRUE(changed.ok()) << id;
  }
}

// Three copies of this binary run RecordsWriterProcess on one folder at once. All 3 x 30 x 2
// records, every mark and all 90 project roots must survive, and every id must be distinct.
TEST(Store, ChangesFromSeveralProcessesAreAllKept) {
  TempDir tmp;
  constexpr int kProcesses = 3, kEach = 30;
  std::vector<pid_t> pids;
  for (int n = 0; n < kProcesses; ++n) {
    std::vector<std::string> env{"DRAVELLE_TEST_RECORDS_WRITER=" + tmp.path().string() + "|p" + std::to_string(n) +
                                 "|" + std::to_string(kEach)};
    // The rest of this process's environment is passed on, minus any earlier writer variable, so
    // each child sees only its own job.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("DRAVELLE_TEST_RECORDS_WRITER=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The filter runs only the writer test in the child; without the variable that test skips.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=Store.RecordsWriterProcess";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed assertion in the child gives a nonzero exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed: " << status;
  }
  const auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), static_cast<std::size_t>(kProcesses * kEach * 2));
  std::set<std::string> ids;
  for (const auto& c : h) {
    ids.insert(c.id);
    // Records with at 7 came from add_cleanup and were each marked once with their own path; those
    // with at 9000 were never marked.
    if (c.at == 7) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(c.undone, std::vector<std::string>{"~/" + c.id});
    }
  }
  EXPECT_EQ(ids.size(), h.size()) << "an id was given twice";
  EXPECT_EQ(load_settings(tmp.path()).project_roots.size(), static_cast<std::size_t>(kProcesses * kEach));
}

// home holds code/app, a file, a link to code and a link to a folder outside, and homelink is a
// link to home itself. Each choice must give the "~/" form of the resolved folder or the matching
// refusal text.
TEST(Store, ValidateProjectRootCases) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home / "code/app");
  fs::create_directories(tmp / "outside");
  testkit::write_file(home / "notes.txt", "x");
  fs::create_symlink(home / "code", home / "ln");
  fs::create_symlink(tmp / "outside", home / "out");
  fs::create_symlink(home, tmp / "homelink");

  const std::string home_itself = "Pick a folder inside your home folder, not the home folder itself.";
  const std::string outside = "Project folders must be inside your home folder.";
  const std::string missing = "That folder does not exist.";
  const std::string not_folder = "That is not a folder.";
  struct Case {
    const char* label;
    fs::path home;
    std::string chosen;
    bool ok;
    std::string want;  // the "~/" form or the refusal
  } cases[] = {
      {"tilde form", home, "~/code", true, "~/code"},
      {"white space trimmed", home, " \t~/code/app \n", true, "~/code/app"},
      {"absolute path", home, (home / "code").string(), true, "~/code"},
      {"dot-dot resolved", home, "~/code/app/..", true, "~/code"},
      {"through a link", home, "~/ln/app", true, "~/code/app"},
      {"home given through a link", tmp / "homelink", "~/code", true, "~/code"},
      {"missing", home, "~/nothing", false, missing},
      {"empty", home, "  ", false, missing},
      {"a file", home, "~/notes.txt", false, not_folder},
      {"home itself", home, "~", false, home_itself},
      {"home by dot-dot", home, "~/code/..", false, home_itself},
      {"home with a trailing slash", home, home.string() + "/", false, home_itself},
      {"outside", home, (tmp / "outside").string(), false, outside},
      {"link leading outside", home, "~/out", false, outside},
      {"root", home, "/", false, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = validate_project_root(c.home, c.chosen);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want);
  }
}

TEST(Store, DataFolderLiesUnderTheHomeFolder) {
  EXPECT_EQ(data_dir_for("/Users/u"), fs::path("/Users/u/Library/Application Support/Dravelle"));
  // An empty home gives a relative path, since data_dir_for only joins.
  EXPECT_EQ(data_dir_for(""), fs::path("Library/Application Support/Dravelle"));
}

}  // namespace
}  // namespace dravelle::store
