/*
 * Exercises the small system commands through a Harness that calls each one by name with JSON
 * arguments, usually on a fresh Desk so the settings file, Trash and logs start out empty.
 * Table-driven tests loop over Row arrays under SCOPED_TRACE, so a failing row names itself.
 * Opening commands are checked against what the desk recorded as opened, and Finder requests
 * against the Finder log. ScopedEnv variables make Finder fail or hold at a gate, and the Trash
 * tests depend on order: an Empty started with h.start is held inside Finder while other commands
 * are tried, then released.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd_system.h"
#include "env.h"
#include "fixture_home.h"
#include "growth.h"
#include "paths.h"
#include "rules.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::clean_args;
using testing::Harness;

// The shared desk, with the Finder stand-in recording too.
struct Desk : testing::Desk {
  // Sets the Finder log variable to a file in the desk's log folder, so finder() can read back
  // which Finder requests a command made.
  testkit::ScopedEnv finder_log{"DRAVELLE_FAKE_FINDER_LOG", log_path("finder.log").string()};
  fs::path settings_file() const { return data_dir() / "settings.json"; }
  std::string finder() const { return log_text("finder.log"); }
};

// Each row starts from a saved record with a non-default model and remind_days 14, sends one set
// of arguments, and requires the answer and the reloaded file to agree on one field. Values that
// are not allowed are dropped without an error: a theme in the wrong case or an unknown privacy
// value keeps what was saved, 45 is not an accepted day count while 0 and 90 are, and a blank
// model gives the default rather than keeping the stored one.
TEST(SetSettings, AppliesOnlyAllowedValuesAndSavesTheRecord) {
  struct Row {
    const char* label;
    json args;
    const char* key;  // the field to look at in the answer and the file
    nlohmann::ordered_json expected;
  };
  // In the last row a null argument counts as absent, so remind_days stays at the stored 14.
  const Row rows[] = {
      {"theme is case-sensitive", {{"theme", "Dark"}}, "theme", "system"},
      {"theme dark", {{"theme", "dark"}}, "theme", "dark"},
      {"privacy folders", {{"privacy", "folders"}}, "privacy", "folders"},
      {"privacy unknown ignored", {{"privacy", "secret"}}, "privacy", "standard"},
      {"blank model gives the default", {{"aiModel", "   "}}, "ai_model", "claude-sonnet-4-5"},
      {"model stored trimmed", {{"aiModel", "\tclaude-opus-4.1_x "}}, "ai_model", "claude-opus-4.1_x"},
      {"remind 45 ignored", {{"remindDays", 45u}}, "remind_days", 14},
      {"remind 90", {{"remindDays", 90u}}, "remind_days", 90},
      {"remind 0", {{"remindDays", 0u}}, "remind_days", 0},
      {"welcomed", {{"welcomed", true}}, "welcomed", true},
      {"perms seen", {{"permsSeen", true}}, "perms_seen", true},
      {"null means not given", {{"theme", nullptr}, {"remindDays", nullptr}}, "remind_days", 14},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A fresh Desk for each row keeps one row's saved settings out of the next.
    Desk d;
    store::Settings start;
    start.ai_model = "some-model";
    start.remind_days = 14;
    // Saving first gives a known record, so a field the call leaves alone must match this start.
    ASSERT_TRUE(store::save_settings(data_dir(), start).ok());
    Harness h;
    auto a = h.call("set_settings", r.args);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)[r.key], r.expected);
    // Reading the file back shows that the answered record is also the one saved.
    EXPECT_EQ(nlohmann::ordered_json(store::load_settings(data_dir()))[r.key], r.expected) << "saved as answered";
  }
}

// A model name that fails the character check rejects the whole call, so the theme and remindDays
// sent with it are not applied either. The rows cover an inner space, a slash, a one-letter name
// and bytes outside ASCII.
TEST(SetSettings, BadModelSavesNothingAtAll) {
  for (const char* model : {" my model ", "a/b", "x", "mod\xC3\xA9l"}) {
    SCOPED_TRACE(model);
    Desk d;
    ASSERT_TRUE(store::save_settings(data_dir(), store::Settings{}).ok());
    // Compared as raw text, so even a rewrite with equal values would count as a change.
    const std::string before = testkit::read_file(d.settings_file());
    Harness h;
    auto a = h.call("set_settings", {{"theme", "dark"}, {"aiModel", model}, {"remindDays", 7u}});
    EXPECT_EQ(Harness::error_of(a), "That model name has characters that are not allowed.");
    EXPECT_EQ(testkit::read_file(d.settings_file()), before);
  }
}

// Type errors are caught while the arguments are read, before any value is applied, and the error
// names the offending key. When two keys are bad, as in the last row, the error names theme.
TEST(SetSettings, MistypedArgumentIsRefusedBeforeAnythingChanges) {
  struct Row {
    const char* label;
    json args;
    const char* key;
  };
  const Row rows[] = {
      {"negative days", {{"theme", "dark"}, {"remindDays", -1}}, "remindDays"},
      {"fraction of a day", {{"theme", "dark"}, {"remindDays", 1.5}}, "remindDays"},
      {"days above 32 bits", {{"remindDays", 4294967296LL}}, "remindDays"},
      {"boolean as text", {{"welcomed", "true"}}, "welcomed"},
      {"theme as number", {{"theme", 1}, {"welcomed", "x"}}, "theme"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Desk d;
    Harness h;
    auto a = h.call("set_settings", r.args);
    // rfind at position 0 is a prefix test, and the text after the prefix is not checked.
    EXPECT_EQ(Harness::error_of(a).rfind(std::string("invalid args `") + r.key + "` for command `set_settings`: ", 0), 0u)
        << Harness::error_of(a);
    // No settings were saved on this Desk, so any write would create the file.
    EXPECT_FALSE(fs::exists(d.settings_file()));
  }
}

// Sending the stored apiEnabled value keeps consent_api, while changing it either way clears it;
// consent_cli stays true in every row.
TEST(SetSettings, SwitchingTheApiClearsItsConsentOnly) {
  struct Row {
    const char* label;
    bool stored, given, consent_after;
  };
  const Row rows[] = {
      {"same value keeps consent", true, true, true},
      {"switch off clears consent", true, false, false},
      {"switch on clears consent", false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Desk d;
    store::Settings s;
    s.api_enabled = r.stored;
    s.consent_api = true;
    s.consent_cli = true;
    ASSERT_TRUE(store::save_settings(data_dir(), s).ok());
    Harness h;
    auto a = h.call("set_settings", {{"apiEnabled", r.given}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["api_enabled"], r.given);
    EXPECT_EQ((*a)["consent_api"], r.consent_after);
    EXPECT_EQ((*a)["consent_cli"], true);
  }
}

// One flow on one Desk. Adding the absolute form and then the ~ form of the same folder leaves a
// single entry, stored as ~/Code.
TEST(ProjectRoots, AddOnceRemoveExactlyAndPassRefusals) {
  Desk d;
  fs::create_directories(d.fixture / "Code");
  Harness h;
  ASSERT_TRUE(h.call("project_root_add", {{"path", (d.fixture / "Code").string()}}));
  auto a = h.call("project_root_add", {{"path", "~/Code"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["project_roots"], nlohmann::ordered_json::array({"~/Code"}));

  // Refusals are the checker's own text, and nothing is written.
  const std::string outside = (d.fixture.outside() / "elsewhere").string();
  auto refused = h.call("project_root_add", {{"path", outside}});
  // The expected text comes from validate_project_root itself, so the test follows the checker's
  // wording.
  const auto expected = store::validate_project_root(d.fixture.home(), outside);
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(Harness::error_of(refused), expected.error());

  // Removal compares text byte for byte; no match still saves and answers.
  auto kept = h.call("project_root_remove", {{"path", "~/Code/"}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["project_roots"], nlohmann::ordered_json::array({"~/Code"}));
  auto removed = h.call("project_root_remove", {{"path", "~/Code"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["project_roots"], nlohmann::ordered_json::array());
  // The empty list is on disk as well as in the answer.
  EXPECT_TRUE(store::load_settings(data_dir()).project_roots.empty());
  // A missing path key is reported by argument parsing, and the test checks the full message.
  EXPECT_EQ(Harness::error_of(h.call("project_root_remove", json::object())),
            "invalid args `path` for command `project_root_remove`: command project_root_remove missing required key path");
}

// An empty error means the path must reach open with -R and its expanded form. Any .. component is
// refused even when the path stays inside home. A name that only begins with /Applications or with
// the home path is not below it. A permitted but missing path gets its own message rather than the
// refusal.
TEST(Reveal, OnlyHomeAndApplicationsWithoutDotDot) {
  Desk d;
  testkit::write_file(d.fixture / "Docs" / "a.txt", "x");
  const std::string refused = "That location cannot be opened from here.";
  struct Row {
    const char* label;
    std::string path;
    std::string error;  // empty: opened
  };
  const Row rows[] = {
      {"home file", "~/Docs/a.txt", ""},
      {"home itself", "~", ""},
      {"absolute under home", (d.fixture / "Docs").string(), ""},
      {"climbs out of home", "~/../x", refused},
      {"dot-dot inside home", "~/Docs/../Docs/a.txt", refused},
      {"applications then up", "/Applications/../etc", refused},
      {"prefix that is no component", "/Applicationsfoo", refused},
      {"system folder", "/etc/passwd", refused},
      {"relative path", "Docs/a.txt", refused},
      {"beside the home folder", d.fixture.home().string() + "2", refused},
      {"missing under home", "~/Docs/gone.txt", "It is not there any more."},
      {"missing under applications", "/Applications/Nope-dvl.app", "It is not there any more."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Harness h;
    auto a = h.call("reveal", {{"path", r.path}});
    if (r.error.empty()) {
      ASSERT_TRUE(a) << a.error();
      EXPECT_TRUE(a->is_null());
      // The recorded line is -R, a tab, the expanded path and a newline, so the path is compared
      // after expand with the desk's home.
      EXPECT_NE(d.opened().find("-R\t" + expand(r.path, d.fixture.home()).string() + "\n"), std::string::npos) << d.opened();
    } else {
      EXPECT_EQ(Harness::error_of(a), r.error);
    }
  }
  // Only refused rows contain etc, so its absence from the log shows that no refused path reached
  // open.
  EXPECT_EQ(d.opened().find("etc"), std::string::npos) << "nothing refused reached open";
}

// A link whose target lies outside home and does not exist is still revealed: the check looks at
// the link, not its target.
TEST(Reveal, LinkIsShownAsItselfEvenWhenDangling) {
  Desk d;
  d.fixture.link("dangling", d.fixture.outside() / "nowhere");
  Harness h;
  ASSERT_TRUE(h.call("reveal", {{"path", "~/dangling"}}));
}

// With HOME unset, even ~ paths and / are refused.
TEST(Reveal, WithoutAHomeOnlyApplicationsIsShown) {
  Desk d;
  testkit::ScopedEnv no_home{"HOME", std::nullopt};
  Harness h;
  for (const char* path : {"/etc/passwd", "~/x", "etc", "/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Harness::error_of(h.call("reveal", {{"path", path}})), "That location cannot be opened from here.");
  }
  // With an empty home, revealable still accepts /Applications, and with a relative home it still
  // refuses /etc.
  EXPECT_TRUE(revealable("/Applications/Tool.app", ""));
  EXPECT_FALSE(revealable("/etc", "relative/home"));
  // Nothing at all was opened in this test.
  EXPECT_EQ(d.opened(), "");
}

// Only https on the site host passes, with or without a path. A longer host, a port, user info,
// another scheme and the empty string are refused. White space anywhere is refused too, whether
// ASCII or not, and the non-ASCII kinds are written here as UTF-8 bytes.
TEST(OpenUrl, OnlyTheSiteAndNoWhiteSpaceOfAnyKind) {
  Desk d;
  const std::string site(kSite);
  const std::string refused = "Only dravelle.app links can be opened.";
  struct Row {
    const char* label;
    std::string url;
    bool opens;
  };
  const Row rows[] = {
      {"the site", site, true},
      {"a page", site + "/help/cleaning?x=1", true},
      {"the site and slash", site + "/", true},
      {"longer host", site + ".evil.example", false},
      {"host with port", site + ":8080/x", false},
      {"user info trick", site + "@evil.example/", false},
      {"no-break space at the end", site + "\xC2\xA0", false},
      {"space inside", site + "/a b", false},
      {"tab", site + "/\t", false},
      {"line feed", site + "/\n", false},
      {"ideographic space", site + "/\xE3\x80\x80", false},
      {"narrow no-break space", site + "/\xE2\x80\xAF", false},
      {"line separator", site + "/\xE2\x80\xA8", false},
      {"next line", site + "/\xC2\x85", false},
      {"other scheme", "http://dravelle.app", false},
      {"file address", "file:///etc/passwd", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Harness h;
    auto a = h.call("open_url", {{"url", r.url}});
    if (r.opens) {
      ASSERT_TRUE(a) << a.error();
      // The URL must appear in the open log exactly as given, followed by a newline.
      EXPECT_NE(d.opened().find(r.url + "\n"), std::string::npos) << d.opened();
    } else {
      EXPECT_EQ(Harness::error_of(a), refused);
    }
  }
  // No refused host reached open.
  EXPECT_EQ(d.opened().find("evil"), std::string::npos);
}

// Three lowercase pane names map to anchors on the security preference URL. A different case, an
// unknown name and the empty name all get the same refusal.
TEST(OpenPrivacy, MapsPanesAndRefusesOthers) {
  Desk d;
  const std::string prefix = "x-apple.systempreferences:com.apple.preference.security?";
  Harness h;
  for (const auto& [pane, anchor] : std::vector<std::pair<std::string, std::string>>{
           {"files", "Privacy_FilesAndFolders"}, {"automation", "Privacy_Automation"}, {"full_disk", "Privacy_AllFiles"}}) {
    SCOPED_TRACE(pane);
    ASSERT_TRUE(h.call("open_privacy", {{"pane", pane}}));
    EXPECT_NE(d.opened().find(prefix + anchor + "\n"), std::string::npos) << d.opened();
  }
  for (const char* pane : {"Files", "camera", ""}) {
    SCOPED_TRACE(pane);
    EXPECT_EQ(Harness::error_of(h.call("open_privacy", {{"pane", pane}})), "Unknown settings page.");
  }
}

// PATH points at a folder that does not exist, so the opening program cannot start. Each opening
// command must then fail with a non-empty message, and open_trash must not give its own Finder
// text in that case.
TEST(OpeningThings, ProgramThatCannotStartAnswersTheSystemText) {
  Desk d;
  testkit::write_file(d.fixture / "x", "x");
  testkit::ScopedEnv no_path{"PATH", (d.fixture.outside() / "no-bin").string()};
  Harness h;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"reveal", {{"path", "~/x"}}}, {"open_url", {{"url", std::string(kSite)}}},
           {"open_privacy", {{"pane", "files"}}}, {"open_trash", json::object()}}) {
    SCOPED_TRACE(name);
    auto a = h.call(name, args);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error(), "Finder could not open the Trash.");
    EXPECT_FALSE(a.error().empty());
  }
}

// A false confirm is refused before Finder is asked, and the Trash file stays. A true confirm
// empties the Trash and answers null. Setting the failure variable to empty,open then makes both
// empty_trash and open_trash fail.
TEST(Trash, EmptyNeedsConfirmationAndNeverAsksFinderWithout) {
  Desk d;
  testkit::write_file(d.fixture / ".Trash" / "old.log", "x");
  Harness h;
  EXPECT_EQ(Harness::error_of(h.call("empty_trash", {{"confirm", false}})), "Empty Trash needs your confirmation.");
  EXPECT_EQ(d.finder(), "");
  EXPECT_TRUE(fs::exists(d.fixture / ".Trash" / "old.log"));

  auto a = h.call("empty_trash", {{"confirm", true}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  EXPECT_FALSE(fs::exists(d.fixture / ".Trash" / "old.log"));

  testkit::ScopedEnv broken{"DRAVELLE_FAKE_FINDER_FAIL", "empty,open"};
  auto failed = h.call("empty_trash", {{"confirm", true}});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(Harness::error_of(h.call("open_trash")), "Finder could not open the Trash.");
}

// Scans the developer desk and answers the ids of its items that move to the Trash.
std::vector<std::string> movable_ids(Harness& h) {
  // Scans the developer desk and keeps, in report order, only the items that are selectable and
  // whose action is trash.
  auto report = h.call("scan_disk");
  EXPECT_TRUE(report) << report.error();
  std::vector<std::string> out;
  // A failed scan gives an empty list, which the callers' size checks then catch.
  if (report)
    for (const auto& item : (*report)["items"])
      if (item["selectable"].get<bool>() && item["action"] == "trash") out.push_back(item["id"].get<std::string>());
  return out;
}

// The Empty is held at a gate inside Finder so other commands can be tried while it runs. Every
// command that would move things into or out of the Trash is refused with kTrashEmptyingText, and
// a second Empty with kAlreadyEmptyingText. A preview clean and trash_info still answer. The home
// tree must stay unchanged, and the Empty must not answer until the gate opens.
TEST(Trash, NothingMovesIntoOrOutOfItWhileItEmpties) {
  Desk d;
  d.fixture.developer();
  testkit::Gate finder;
  testkit::ScopedEnv held{"DRAVELLE_FAKE_FINDER_EMPTY_GATE", finder.folder().string()};
  Harness h;
  const auto ids = movable_ids(h);
  ASSERT_GE(ids.size(), 2u);
  // One item is cleaned first so that an undo of that cleanup has something to try to move back.
  auto cleaned = h.call("clean", clean_args({ids[0]}, false));
  ASSERT_TRUE(cleaned) << cleaned.error();
  const std::string cleanup = (*cleaned)["cleanup_id"];
  // A file in the Trash lets the test confirm afterwards that the Empty removed it.
  testkit::write_file(d.fixture / ".Trash" / "old.log", "x");

  auto emptying = h.start("empty_trash", {{"confirm", true}});
  // Waiting for the gate ensures empty_trash is mid-call, holding the Trash, before the rows run.
  ASSERT_TRUE(finder.wait_reached()) << "Finder was never asked to empty the Trash";
  // A record of the whole home tree, compared after the rows to show that none of them moved a
  // file.
  const auto before = testkit::tree_contents(d.fixture.home());
  struct Row {
    const char* label;
    const char* command;
    json args;
    std::string refused;
  };
  const Row rows[] = {
      {"a second Empty", "empty_trash", {{"confirm", true}}, kAlreadyEmptyingText},
      {"a clean", "clean", clean_args({ids[1]}, false), kTrashEmptyingText},
      {"an undo", "undo", {{"cleanupId", cleanup}}, kTrashEmptyingText},
      {"a move of flagged folders", "security_trash", {{"ids", json::array()}, {"confirm", true}}, kTrashEmptyingText},
      {"the Trash round trip check", "selftest", json::object(), kTrashEmptyingText},
      {"moving the app into Applications", "install_move", {{"trashOriginal", true}}, kTrashEmptyingText},
      {"a preview moves nothing", "clean", clean_args({ids[1]}, true), ""},
      {"the Trash figures", "trash_info", json::object(), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(Harness::error_of(h.call(r.command, r.args)), r.refused);
  }
  EXPECT_EQ(testkit::tree_contents(d.fixture.home()), before) << "nothing moved while the Trash emptied";
  // A count of 0 means the started call had not answered yet.
  EXPECT_EQ(emptying->count(), 0u) << "the Empty answers only when Finder is done";

  finder.release();
  auto a = emptying->wait();
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  EXPECT_TRUE(fs::is_empty(d.fixture / ".Trash"));
  // Once it is done, moves go on.
  auto after = h.call("clean", clean_args({ids[1]}, false));
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE((*after)["result"]["journal"].empty()) << after->dump();
}

// The reverse case: while a clean is held at its clean-progress event, empty_trash is refused with
// kTrashInUseText, never reaches Finder, and leaves the Trash unchanged. After the clean ends, an
// Empty succeeds.
TEST(Trash, EmptyIsRefusedWhileAMoveIsUnderWay) {
  Desk d;
  d.fixture.developer();
  Harness h;
  const auto ids = movable_ids(h);
  ASSERT_GE(ids.size(), 2u);
  auto gate = h.events.hold_at("clean-progress");
  auto cleaning = h.start("clean", clean_args({ids[0], ids[1]}, false));
  ASSERT_TRUE(gate->wait_reached());
  const auto trash = testkit::tree_contents(d.fixture / ".Trash");
  EXPECT_EQ(Harness::error_of(h.call("empty_trash", {{"confirm", true}})), kTrashInUseText);
  EXPECT_EQ(testkit::tree_contents(d.fixture / ".Trash"), trash);
  EXPECT_EQ(d.finder().find("empty"), std::string::npos) << d.finder();
  gate->open();
  auto cleaned = cleaning->wait();
  ASSERT_TRUE(cleaned) << cleaned.error();

  auto a = h.call("empty_trash", {{"confirm", true}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(fs::is_empty(d.fixture / ".Trash"));
}

// open_trash answers null and leaves an open request in the Finder log.
TEST(Trash, OpenAsksFinder) {
  Desk d;
  Harness h;
  auto a = h.call("open_trash");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  EXPECT_NE(d.finder().find("open"), std::string::npos) << d.finder();
}

// The count comes from Finder and size_bytes from walking the Trash, measured as allocated space
// through allocated_tree rather than the 5005 bytes written. When Finder gives no count, count is
// null but the Trash is still readable. When the folder cannot be listed, size_bytes is null and
// readable is false, while Finder's count of 2 remains.
TEST(Trash, InfoCountsThroughFinderAndSizesWhenReadable) {
  Desk d;
  testkit::write_file(d.fixture / ".Trash" / "a" / "f.bin", std::string(5000, 'x'));
  testkit::write_file(d.fixture / ".Trash" / "b.txt", "hello");
  Harness h;
  auto a = h.call("trash_info");
  ASSERT_TRUE(a) << a.error();
  // The dump also fixes the key order, and count is 2 because the Trash holds two top-level
  // entries, a and b.txt.
  EXPECT_EQ(a->dump(), R"({"count":2,"size_bytes":)" + std::to_string(testkit::allocated_tree(d.fixture / ".Trash")) +
                          R"(,"readable":true})");

  {
    testkit::ScopedEnv silent{"DRAVELLE_FAKE_FINDER_FAIL", "count"};
    auto b = h.call("trash_info");
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE((*b)["count"].is_null());
    EXPECT_EQ((*b)["readable"], true);
  }

  // A Trash the app may not list: Finder's count is the only figure.
  // (Its walk runs on the pool for blocking jobs, so the pool too is started without the override.)
  fs::permissions(d.fixture / ".Trash", fs::perms::none);
  Answer c = fail("not run");
  ASSERT_TRUE(testkit::run_without_read_override([&] {
    Harness plain;
    c = plain.call("trash_info");
  }));
  fs::permissions(d.fixture / ".Trash", fs::perms(0755));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)["readable"], false);
  EXPECT_TRUE((*c)["size_bytes"].is_null());
  EXPECT_EQ((*c)["count"], 2);
}

// full_disk is null while the probe folder is missing or is a file, true when it can be read, and
// false once its permissions are removed. bundle is null in these runs.
TEST(PermStatus, ProbesTheSafariFolder) {
  Desk d;
  Harness h;
  auto missing = h.call("perm_status");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->dump(), R"({"full_disk":null,"bundle":null})");

  fs::create_directories(d.fixture / "Library" / "Safari");
  auto a = h.call("perm_status");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["full_disk"], true);

  fs::permissions(d.fixture / "Library" / "Safari", fs::perms::none);
  Answer denied = fail("not run");
  ASSERT_TRUE(testkit::run_without_read_override([&] { denied = h.call("perm_status"); }));
  fs::permissions(d.fixture / "Library" / "Safari", fs::perms(0755));
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ((*denied)["full_disk"], false);

  // A file in its place is neither permission nor refusal.
  fs::remove_all(d.fixture / "Library" / "Safari");
  testkit::write_file(d.fixture / "Library" / "Safari", "x");
  EXPECT_TRUE((*h.call("perm_status"))["full_disk"].is_null());
}

// days_since counts whole days, so one second short of seven days gives 6. The reminder is due
// once days_since reaches remind_days, but never when remind_days is 0 or there is no snapshot. A
// snapshot later than now gives 0 days.
TEST(Monthly, ReminderFiguresAtTheBoundaries) {
  const std::uint64_t day = 86'400;
  const std::uint64_t at = 1'700'000'000;
  struct Row {
    const char* label;
    std::uint64_t last, now;
    std::uint32_t remind;
    std::uint64_t days;
    bool due;
  };
  const Row rows[] = {
      {"no snapshot, reminder on", 0, at, 7, 0, false},
      {"one second short", at, at + 7 * day - 1, 7, 6, false},
      {"exactly the days", at, at + 7 * day, 7, 7, true},
      {"long after", at, at + 100 * day, 90, 100, true},
      {"reminder off", at, at + 100 * day, 0, 100, false},
      {"snapshot in the future", at + day, at, 7, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const Monthly m = monthly_figures(r.last, r.now, r.remind);
    EXPECT_EQ(m.last_scan_at, r.last);
    EXPECT_EQ(m.days_since, r.days);
    EXPECT_EQ(m.reminder_due, r.due);
    EXPECT_EQ(m.remind_days, r.remind);
  }
}

// remind_days comes from the settings, last_scan_at from the saved snapshot and growth from the
// shared holder. A snapshot 31 days old with remind_days 30 is due, and a poisoned holder gives
// null growth without failing the call.
TEST(Monthly, ReadsSnapshotSettingsAndSharedGrowth) {
  Desk d;
  Harness h;
  store::Settings s;
  s.remind_days = 30;
  ASSERT_TRUE(store::save_settings(data_dir(), s).ok());
  auto none = h.call("monthly_info");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"growth":null,"last_scan_at":0,"days_since":0,"reminder_due":false,"remind_days":30})");

  growth::Snapshot snap;
  snap.at = now() - 31 * 86'400;
  ASSERT_TRUE(growth::save_snapshot(data_dir(), snap).ok());
  growth::Growth g;
  g.days = 31;
  ASSERT_TRUE(h.shared.growth.set(g).ok());
  auto due = h.call("monthly_info");
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ((*due)["last_scan_at"], snap.at);
  EXPECT_EQ((*due)["days_since"], 31);
  EXPECT_EQ((*due)["reminder_due"], true);
  EXPECT_EQ((*due)["growth"]["days"], 31);

  h.shared.growth.poison();
  auto poisoned = h.call("monthly_info");
  ASSERT_TRUE(poisoned) << poisoned.error();
  EXPECT_TRUE((*poisoned)["growth"].is_null());
}

// root_problems lists, in stored order and with a reason, each stored folder that fails the
// checks, while settings still shows all four as stored. The keys must appear in AppInfo's field
// order.
TEST(AppInfo, AnswersVersionSettingsFolderRulesAndSite) {
  Desk d;
  fs::create_directories(d.fixture / "Projects");
  store::Settings s;
  s.theme = "dark";
  // A settings file edited by hand: only the first folder passes the checks.
  s.project_roots = {"~/Projects", "~/Projects/..", "/etc", "~/gone"};
  ASSERT_TRUE(store::save_settings(data_dir(), s).ok());
  Harness h;
  auto a = h.call("app_info");
  ASSERT_TRUE(a) << a.error();
  std::vector<std::string> keys;
  for (auto it = a->begin(); it != a->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "settings", "data_dir", "rule_count", "site", "platform",
                                            "root_problems"}));
  EXPECT_EQ((*a)["settings"]["project_roots"], json(s.project_roots));  // shown as stored
  EXPECT_EQ((*a)["root_problems"].dump(),
            json::array({{{"path", "~/Projects/.."},
                          {"reason", "Pick a folder inside your home folder, not the home folder itself."}},
                         {{"path", "/etc"}, {"reason", "Project folders must be inside your home folder."}},
                         {{"path", "~/gone"}, {"reason", "That folder does not exist."}}})
                .dump());
  EXPECT_EQ((*a)["version"], "0.5.0");
  EXPECT_EQ((*a)["settings"]["theme"], "dark");
  EXPECT_EQ((*a)["data_dir"], data_dir().string());
  EXPECT_EQ((*a)["rule_count"], rules()->size());
  EXPECT_EQ((*a)["site"], "https://dravelle.app");
  EXPECT_EQ((*a)["platform"], "macos");
}

// These commands answer even on a fresh desk. history is an empty array until a cleanup is added,
// protected_list has 22 entries that each carry path and why, and disk is either null or has
// free_bytes.
TEST(ReadOnlyCommands, HistoryProtectedAndDiskNeverFail) {
  Desk d;
  Harness h;
  auto empty = h.call("history");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), "[]");
  store::Cleanup c;
  c.id = "c1";
  c.at = 1;
  ASSERT_TRUE(store::add_cleanup(data_dir(), c).ok());
  auto one = h.call("history");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["id"], "c1");

  auto prot = h.call("protected_list");
  ASSERT_TRUE(prot) << prot.error();
  EXPECT_EQ(prot->size(), 22u);
  EXPECT_TRUE((*prot)[0].contains("path") && (*prot)[0].contains("why"));

  auto disk = h.call("disk");
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->is_null() || disk->contains("free_bytes"));
}

}  // namespace
}  // namespace dravelle::app
