#include "store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "testkit.h"

namespace dravelle::store {
namespace {

using testkit::TempDir;

std::string dump(const Settings& s) {
  nlohmann::ordered_json j = s;
  return j.dump();
}
std::string dump(const std::vector<Cleanup>& h) {
  nlohmann::ordered_json j = h;
  return j.dump();
}

Cleanup record(std::string id, std::uint64_t at) {
  Cleanup c;
  c.id = std::move(id);
  c.at = at;
  c.bytes_moved = 4096;
  c.entries.push_back(JournalEntry{"~/Library/Caches/x", "cache|~/Library/Caches/x", "/Users/u/.Trash/x", 4096});
  c.outcomes.push_back(Outcome{"cache|~/Library/Caches/x", "moved", "1 moved", 4096});
  return c;
}

std::vector<fs::path> broken_copies(const fs::path& dir, const std::string& stem) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(stem + ".broken-", 0) == 0) out.push_back(e.path());
  return out;
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    if (c.text) testkit::write_file(tmp / "settings.json", *c.text);
    EXPECT_EQ(dump(load_settings(tmp.path())), dump(c.want));
  }
}

TEST(Store, UnreadableFilesReadAsAbsent) {
  TempDir tmp;
  fs::create_directories(tmp / "settings.json");  // a folder in the file's place
  EXPECT_EQ(dump(load_settings(tmp.path())), dump(Settings{}));

  testkit::write_file(tmp / "history.json", dump(std::vector<Cleanup>{record("c1", 1)}));
  ::chmod((tmp / "history.json").c_str(), 0);
  std::vector<Cleanup> seen{record("x", 0)};
  ASSERT_TRUE(testkit::run_without_read_override([&] { seen = load_history(tmp.path()); }));
  EXPECT_TRUE(seen.empty());
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    if (c.text) testkit::write_file(tmp / "history.json", *c.text);
    auto h = load_history(tmp.path());
    std::vector<std::string> ids;
    for (const auto& r : h) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
  }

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

  Settings s;
  s.project_roots = {"~/code"};
  s.remind_days = 30;
  ASSERT_TRUE(save_settings(tmp.path(), s).ok());
  const std::string text = testkit::read_file(tmp / "settings.json");
  EXPECT_NE(text.find("  \"project_roots\": [\n    \"~/code\"\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"remind_days\": 30,\n"), std::string::npos) << text;
  EXPECT_EQ(dump(load_settings(tmp.path())), dump(s));
  EXPECT_FALSE(fs::exists(tmp / "settings.tmp"));
}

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
  EXPECT_EQ(h.back().id, "c2");
}

TEST(Store, MarkUndoneAddsEachPathOnceToTheNewestMatch) {
  TempDir tmp;
  ASSERT_TRUE(add_cleanup(tmp.path(), record("c1", 1)).ok());
  ASSERT_TRUE(add_cleanup(tmp.path(), record("c1", 2)).ok());
  ASSERT_TRUE(mark_undone(tmp.path(), "c1", {"~/a", "~/b", "~/a"}).ok());
  ASSERT_TRUE(mark_undone(tmp.path(), "c1", {"~/b", "~/c"}).ok());
  auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].undone, (std::vector<std::string>{"~/a", "~/b", "~/c"}));
  EXPECT_TRUE(h[1].undone.empty());

  const std::string before = testkit::read_file(tmp / "history.json");
  ASSERT_TRUE(mark_undone(tmp.path(), "c9", {"~/a"}).ok());
  EXPECT_EQ(testkit::read_file(tmp / "history.json"), before);

  // With no history at all, the (empty) history is still written back.
  TempDir empty;
  ASSERT_TRUE(mark_undone(empty.path(), "c1", {"~/a"}).ok());
  EXPECT_EQ(testkit::read_file(empty / "history.json"), "[]");
}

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
      auto text = read_text_file(tmp / "history.json");
      if (text && !text->empty()) {
        EXPECT_TRUE(jsonr::parse(*text).ok());
      }
    }
  });
  for (auto& th : threads) th.join();
  reader.join();

  auto h = load_history(tmp.path());
  ASSERT_EQ(h.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& c : h) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.undone, (std::vector<std::string>{"~/" + c.id, "~/x"}));
  }
}

TEST(Store, WriteAtomicReplacesThroughTheTemporaryName) {
  struct Case {
    const char* name;
    const char* tmp;
  } cases[] = {
      {"settings.json", "settings.tmp"},
      {"history.json", "history.tmp"},
      {"a.b.json", "a.b.tmp"},
      {"plain", "plain.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp / "made/here" / c.name;
    EXPECT_EQ(temp_path_for(target), tmp / "made/here" / c.tmp);
    ASSERT_TRUE(write_atomic(target, "one").ok());
    ASSERT_TRUE(write_atomic(target, "two").ok());
    EXPECT_EQ(testkit::read_file(target), "two");
    EXPECT_FALSE(fs::exists(tmp / "made/here" / c.tmp));
  }
}

TEST(Store, WriteAtomicNeverWritesThroughALinkAtTheTemporaryName) {
  TempDir tmp;
  testkit::write_file(tmp / "elsewhere.txt", "keep");
  testkit::write_file(tmp / "data/settings.json", "old");
  fs::create_symlink(tmp / "elsewhere.txt", tmp / "data/settings.tmp");
  auto r = write_atomic(tmp / "data/settings.json", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links");
  EXPECT_EQ(testkit::read_file(tmp / "elsewhere.txt"), "keep");
  EXPECT_EQ(testkit::read_file(tmp / "data/settings.json"), "old");
}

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
    const bool had_file = fs::is_regular_file(dir / "history.json");
    Status r;
    auto run = [&] { r = add_cleanup(dir, record("c2", 2)); };
    if (c.drop_override) {
      ASSERT_TRUE(testkit::run_without_read_override(run));
    } else {
      run();
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    if (had_file) {
      EXPECT_EQ(testkit::read_file(dir / "history.json"), old);
    }
  }
}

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
    const std::string broken = "{\"theme\": \"dark\", oops";
    testkit::write_file(tmp / c.file, broken);
    ASSERT_TRUE(c.save(tmp.path()).ok());
    auto copies = broken_copies(tmp.path(), c.stem);
    ASSERT_EQ(copies.size(), 1u);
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
  EXPECT_EQ(data_dir_for(""), fs::path("Library/Application Support/Dravelle"));
}

}  // namespace
}  // namespace dravelle::store
