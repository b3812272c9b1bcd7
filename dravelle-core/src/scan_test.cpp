/*
 * Tests for scan_with, is_selectable, find_item and the JSON forms of Progress, Item and Report,
 * each run against a FixtureHome temporary home. Rules come from the built-in list or from
 * make_rule and tool_rule, and the local scan helper records every Progress and may set the cancel
 * flag from inside that callback. PATH is set through ScopedEnv in the tests that touch it, so
 * whether a tool rule yields an item depends on that PATH and on the fixed fallback folders. Most
 * tests are case tables run under SCOPED_TRACE, and each row builds a fresh home when the files
 * matter.
 */
#include "scan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "fixture_home.h"
#include "json_read.h"
#include "paths.h"
#include "testkit.h"

namespace dravelle {
namespace {

using testkit::FixtureHome;

// Builds a path-based rule in pack "test" named "Rule <id>". min_age 0 means age never filters.
// The default verdict and action are ones is_selectable accepts, so items are tickable unless
// something blocks them.
Rule make_rule(std::string id, std::string match, std::vector<std::string> paths, std::uint64_t min_age = 0,
               std::string verdict = "safe-stale", std::string action = "trash") {
  Rule r;
  // id is copied, not moved, because the name, regen and explain lines below still read it.
  r.id = id;
  r.pack = "test";
  r.name = "Rule " + id;
  r.paths = std::move(paths);
  r.match = std::move(match);
  r.verdict = std::move(verdict);
  r.action = std::move(action);
  r.min_age_days = min_age;
  r.regen = {"rebuilt", "cost of " + id};
  r.explain = "explains " + id;
  return r;
}

// A rule with match "tool", no paths, verdict "review" and action "tool-command". When the first
// command word is found, the scan gives one item "<id>|tool" with no size.
Rule tool_rule(std::string id, std::vector<std::string> command) {
  Rule r = make_rule(std::move(id), "tool", {}, 0, "review", "tool-command");
  r.command = std::move(command);
  return r;
}

struct Run {
  std::vector<Progress> progress;
  // Starts out failed, so a test that reads the report without a scan sees an error, not an empty
  // report.
  Result<Report> report = fail("not run");
};

// Scans with a progress recorder; `cancel_when` may set the flag from inside the callback.
Run scan(const FixtureHome& h, const std::vector<Rule>& rules, std::vector<std::string> projects = {},
         const std::function<bool(const Progress&)>& cancel_when = nullptr) {
  Run run;
  std::atomic<bool> cancel{false};
  ScanOptions opts{std::move(projects)};
  run.report = scan_with(
      h.home(), rules, opts,
      [&](const Progress& p) {
        // The progress is recorded before cancel_when runs, so the progress that sets the flag is
        // counted in progress_seen.
        run.progress.push_back(p);
        if (cancel_when && cancel_when(p)) cancel = true;
      },
      cancel);
  return run;
}

// Ids in report order, so the comparisons below also check item order.
std::vector<std::string> ids(const Report& r) {
  std::vector<std::string> out;
  for (const auto& it : r.items) out.push_back(it.id);
  return out;
}

// Goes through ordered_json so keys stay in declaration order, as the expected strings need.
std::string dump(const auto& v) { return jsonr::dump(nlohmann::ordered_json(v)); }

// Whether the machine has `word` in one of the places searched after PATH.
bool in_fallback_dirs(const std::string& word) {
  // Expected tool items depend on this machine, because the scan finds a tool in these folders
  // even when PATH holds no tools.
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"})
    if (fs::exists(fs::path(d) / word)) return true;
  return false;
}

// The built-in rules over the developer fixture. PATH points at an empty folder, so xcrun and
// docker can only come from the fallback folders.
TEST(Scan, DeveloperHomeWithBuiltinRules) {
  FixtureHome h;
  h.developer();
  testkit::TempDir no_tools;
  testkit::ScopedEnv path("PATH", no_tools.path().string());
  auto rules = dravelle::rules();
  ASSERT_TRUE(rules.ok()) << rules.error();

  auto run = scan(h, *rules, testkit::kDeveloperProjects);
  ASSERT_TRUE(run.report.ok()) << run.report.error();
  const Report& r = *run.report;

  // Items follow rule order first and then path order within a rule, so each tool item is pushed
  // at its rule's position.
  std::vector<std::string> want = {
      "gradle-caches|~/.gradle/caches",
      "xcode-derived-data|~/Library/Developer/Xcode/DerivedData",
      "xcode-archives|~/Library/Developer/Xcode/Archives",
  };
  if (in_fallback_dirs("xcrun")) want.push_back("xcode-unavailable-simulators|tool");
  for (const char* id : {"coresimulator-devices|~/Library/Developer/CoreSimulator",
                         "user-caches|~/Library/Caches/CocoaPods",  // capital C sorts before c
                         "user-caches|~/Library/Caches/com.old.app",
                         "user-logs|~/Library/Logs/Old30",
                         "npm-cache|~/.npm/_cacache",
                         "cocoapods-cache|~/Library/Caches/CocoaPods"})
    want.push_back(id);
  if (in_fallback_dirs("docker")) want.push_back("docker-unused|tool");
  want.push_back("claude-vm-bundle|~/Library/Application Support/Claude/vm_bundles");
  want.push_back("unity-project-library|~/Projects/Racer/Library");
  EXPECT_EQ(ids(r), want);

  std::uint64_t sum = 0;
  for (const auto& it : r.items) {
    SCOPED_TRACE(it.id);
    sum += it.size_bytes;
    if (it.size_known) {
      // Sizes are allocated blocks, not byte lengths. substr(2) drops the "~/", e.g.
      // "~/.npm/_cacache" becomes h / ".npm/_cacache". Tool items have size_known false and are
      // skipped here.
      EXPECT_EQ(it.size_bytes, testkit::allocated_tree(h / it.path.substr(2)));
    }
    // Ids are "<rule>|<path>". Tool items end in "|tool" while their path field holds the fixed
    // sentence.
    const std::string after_bar = it.id.substr(it.id.find('|') + 1);
    EXPECT_EQ(it.path, after_bar == "tool" ? "Uses the tool already installed on your Mac" : after_bar);
  }
  // The total adds every item, so a folder found by two rules counts twice.
  EXPECT_EQ(r.total_bytes, sum);
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_TRUE(r.unmatched_large.empty());

  const Item* dd = find_item(r, "xcode-derived-data|~/Library/Developer/Xcode/DerivedData");
  ASSERT_TRUE(dd);
  // The size is spliced in from the item because block allocation varies between file systems.
  // Everything else, key order included, must match exactly.
  EXPECT_EQ(dump(*dd),
            R"({"id":"xcode-derived-data|~/Library/Developer/Xcode/DerivedData","rule":"xcode-derived-data",)"
            R"("pack":"xcode","name":"Xcode DerivedData","path":"~/Library/Developer/Xcode/DerivedData",)"
            R"("size_bytes":)" + std::to_string(dd->size_bytes) +
                R"(,"size_known":true,"verdict":"safe-rebuilds","action":"trash-children","age_days":0,)"
                R"("regen_cost":"first build per project is slower",)"
                R"("explain":"Build products and indexes. Xcode recreates them.","selectable":true,)"
                R"("verified":false,"requires_closed":["Xcode"],"guide":[],"command":null,"blocked_reason":null})");
  // Keeps the exact-JSON check from passing on an empty DerivedData.
  EXPECT_GE(dd->size_bytes, 3000u);

  const Item* sim = find_item(r, "coresimulator-devices|~/Library/Developer/CoreSimulator");
  ASSERT_TRUE(sim);
  // Has a real path and size, yet is not selectable because its action is tool-command.
  EXPECT_EQ(dump(*sim),
            R"({"id":"coresimulator-devices|~/Library/Developer/CoreSimulator","rule":"coresimulator-devices",)"
            R"("pack":"xcode","name":"Simulator devices and runtimes","path":"~/Library/Developer/CoreSimulator",)"
            R"("size_bytes":)" + std::to_string(sim->size_bytes) +
                R"(,"size_known":true,"verdict":"review","action":"tool-command","age_days":0,)"
                R"("regen_cost":"several GB per runtime","explain":"Simulator data. Prefer removing unavailable )"
                R"(simulators; deleting the rest loses simulator app data.","selectable":false,"verified":false,)"
                R"("requires_closed":["Xcode","Simulator"],"guide":["Safest first step: remove only unavailable )"
                R"(simulators with the command below.","To remove whole runtimes: Xcode > Settings > Platforms, )"
                R"(select a runtime and press the minus button.","Deleting the CoreSimulator folder by hand loses )"
                R"(simulator app data, so Dravelle does not do it for you."],)"
                R"("command":"xcrun simctl delete unavailable","blocked_reason":null})");

  const Item* archives = find_item(r, "xcode-archives|~/Library/Developer/Xcode/Archives");
  ASSERT_TRUE(archives);
  // A keep verdict alone makes an item unselectable, with no blocked reason.
  EXPECT_EQ(archives->verdict, "keep");
  EXPECT_FALSE(archives->selectable);
  EXPECT_FALSE(archives->blocked_reason);
  EXPECT_EQ(archives->age_days, 100u);

  const Item* claude = find_item(r, "claude-vm-bundle|~/Library/Application Support/Claude/vm_bundles");
  ASSERT_TRUE(claude);
  EXPECT_FALSE(claude->selectable);
  EXPECT_EQ(claude->guide.size(), 3u);
  ASSERT_TRUE(claude->command);
  // Only the command's length is checked, not its text.
  EXPECT_EQ(claude->command->size(), 133u);

  const Item* unity = find_item(r, "unity-project-library|~/Projects/Racer/Library");
  ASSERT_TRUE(unity);
  // Items of project-child rules are named "<rule name>: <project folder name>".
  EXPECT_EQ(unity->name, "Unity project Library folders: Racer");
  EXPECT_EQ(unity->age_days, 20u);
  EXPECT_TRUE(unity->selectable);

  // Found twice, counted twice.
  const Item* pods_child = find_item(r, "user-caches|~/Library/Caches/CocoaPods");
  const Item* pods_dir = find_item(r, "cocoapods-cache|~/Library/Caches/CocoaPods");
  ASSERT_TRUE(pods_child && pods_dir);
  // The same folder is reported by two rules with equal sizes.
  EXPECT_EQ(pods_child->size_bytes, pods_dir->size_bytes);
  EXPECT_EQ(pods_child->age_days, 8u);
  EXPECT_EQ(pods_child->name, "App caches");

  const Item* logs = find_item(r, "user-logs|~/Library/Logs/Old30");
  ASSERT_TRUE(logs);
  // 30 days is included by an age limit of 30: the limit is inclusive.
  EXPECT_EQ(logs->age_days, 30u);

  // Young entries are neither sized nor named in progress.
  for (const auto& p : run.progress) {
    EXPECT_EQ(p.rule_total, rules->size());
    EXPECT_EQ(p.current_path.find("Young29"), std::string::npos);
    EXPECT_EQ(p.current_path.find("com.young.app"), std::string::npos);
  }
}

// In an empty home the only items are tool items, and only for tools that are present. Empty,
// non-executable files stand in on PATH because presence is all the scan checks.
TEST(Scan, ToolItemsOfAnEmptyHome) {
  auto rules = dravelle::rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  struct Case {
    const char* label;
    std::vector<std::string> on_path;
  };
  const Case cases[] = {
      {"no tools on PATH", {}},
      {"xcrun on PATH", {"xcrun"}},
      {"both on PATH", {"xcrun", "docker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureHome h;
    testkit::TempDir bin;
    for (const auto& t : c.on_path) testkit::write_file(bin / t, "");
    testkit::ScopedEnv path("PATH", bin.path().string());
    auto run = scan(h, *rules);
    ASSERT_TRUE(run.report.ok());
    std::vector<std::string> want;
    // Same test as the scan: on the test's PATH or in a fallback folder.
    auto has = [&](const std::string& t) {
      return std::find(c.on_path.begin(), c.on_path.end(), t) != c.on_path.end() || in_fallback_dirs(t);
    };
    if (has("xcrun")) want.push_back("xcode-unavailable-simulators|tool");
    if (has("docker")) want.push_back("docker-unused|tool");
    EXPECT_EQ(ids(*run.report), want);
    // Tool items carry size 0 with size_known false, so they add nothing to the total.
    EXPECT_EQ(run.report->total_bytes, 0u);
    EXPECT_TRUE(run.report->skipped.empty());
    // Checked only when present. On a machine with xcrun in a fallback folder it is present in
    // every row.
    if (const Item* x = find_item(*run.report, "xcode-unavailable-simulators|tool")) {
      EXPECT_EQ(dump(*x),
                R"({"id":"xcode-unavailable-simulators|tool","rule":"xcode-unavailable-simulators","pack":"xcode",)"
                R"("name":"Unavailable simulators","path":"Uses the tool already installed on your Mac",)"
                R"("size_bytes":0,"size_known":false,"verdict":"safe-rebuilds","action":"tool-command",)"
                R"("age_days":0,"regen_cost":"none","explain":"Simulators for iOS versions no longer installed. )"
                R"(Removed by Apple's own tool.","selectable":false,"verified":false,"requires_closed":["Simulator"],)"
                R"("guide":["Quit Simulator and Xcode.","Open Terminal and run the command below. It removes only )"
                R"(simulators for iOS versions that are no longer installed."],)"
                R"("command":"xcrun simctl delete unavailable","blocked_reason":null})");
    }
  }
}

// Tool lookup never runs the tool. The script would create "ran" in the working folder or beside
// itself, and the checks at the end prove neither file appeared.
TEST(Scan, FindsToolsWithoutRunningThem) {
  FixtureHome h;
  testkit::TempDir a, b;
  const std::string tool = "dravelle-fake-tool";
  // Not executable: presence is what counts.
  testkit::write_file(b / tool, "#!/bin/sh\ntouch ran\n");
  // The link's target never exists, so this name is on PATH but leads nowhere.
  fs::create_symlink(a / "missing-target", a / "dangling-tool");
  const std::string in_b = (b / tool).string();

  struct Case {
    const char* label;
    std::optional<std::string> path_var;
    Rule rule;
    bool found;
  };
  // The following variants each change one thing from a plain tool rule, to show which rule shapes
  // get a tool item at all.
  Rule not_guided = tool_rule("t", {tool});
  not_guided.action = "trash";
  Rule with_paths = tool_rule("t", {tool});
  with_paths.paths = {"~/nothing-here"};
  Rule no_command = tool_rule("t", {});
  no_command.command.reset();
  Rule guided_script = tool_rule("t", {tool});
  guided_script.action = "guided-script";
  guided_script.match = "info";

  // Rows cover searching PATH in order, falling back to /usr/bin when PATH is unset or empty, and
  // treating a dangling link as absent. An absolute word is checked directly and even a folder
  // counts. A relative word with a slash is not searched. No item comes from a trash action,
  // listed paths, or an empty or absent command.
  const Case cases[] = {
      {"second PATH entry", a.path().string() + ":" + b.path().string(), tool_rule("t", {tool, "--all"}), true},
      {"not anywhere", a.path().string(), tool_rule("t", {tool}), false},
      {"PATH unset, found in /usr/bin", std::nullopt, tool_rule("t", {"env"}), true},
      {"empty PATH, found in /usr/bin", "", tool_rule("t", {"env"}), true},
      {"dangling link on PATH", a.path().string(), tool_rule("t", {"dangling-tool"}), false},
      {"word with a slash, present", a.path().string(), tool_rule("t", {in_b}), true},
      {"word with a slash, a folder", a.path().string(), tool_rule("t", {b.path().string()}), true},
      {"word with a slash, missing", b.path().string(), tool_rule("t", {(a / tool).string()}), false},
      {"relative word with a slash is not searched", b.path().string(), tool_rule("t", {"x/" + tool}), false},
      {"rule not guided", b.path().string(), not_guided, false},
      {"rule with paths", b.path().string(), with_paths, false},
      {"empty command", b.path().string(), tool_rule("t", {}), false},
      {"no command", b.path().string(), no_command, false},
      {"guided-script with an unknown match kind", b.path().string(), guided_script, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A nullopt value leaves PATH unset for the row, as the "PATH unset" label needs.
    testkit::ScopedEnv path("PATH", c.path_var);
    auto run = scan(h, {c.rule});
    ASSERT_TRUE(run.report.ok());
    EXPECT_EQ(ids(*run.report), c.found ? std::vector<std::string>{"t|tool"} : std::vector<std::string>{});
  }
  // A relative path, so this looks in the test's working folder.
  EXPECT_FALSE(fs::exists("ran"));
  EXPECT_FALSE(fs::exists(b / "ran"));
}

// One rule over one small place per row: which entries become items, and how they may be handled.
TEST(Scan, AgesProtectionAndSelectable) {
  struct Case {
    const char* label;
    std::function<void(FixtureHome&)> build;
    Rule rule;
    std::vector<std::string> projects;
    std::optional<std::string> want_id;  // none: no item at all
    bool selectable = false;
    std::optional<std::string> blocked = std::nullopt;
    const char* name = nullptr;
  };
  // Shared rules: logs need 30 days, caches 7, and Unity Library folders 14 under each project
  // root.
  auto logs = make_rule("logs", "children", {"~/Library/Logs"}, 30);
  auto caches = make_rule("caches", "children", {"~/Library/Caches"}, 7);
  auto unity = make_rule("unity", "project-child", {"<project>/Library"}, 14, "review");
  // Rows pin the age limit's edges (29 vs 30, exactly 7). Empty folders and links give no item. A
  // git repository or signing key inside blocks an item. keep, blocked, none and guided-script
  // leave it unselectable with no reason. Protected places block a rule path. Unity Library
  // folders are found under project roots only.
  const Case cases[] = {
      {"log 29 days old", [](FixtureHome& h) { h.tree("Library/Logs/x", 1, 10, 29); }, logs, {}, std::nullopt},
      {"log 30 days old", [](FixtureHome& h) { h.tree("Library/Logs/x", 1, 10, 30); }, logs, {},
       "logs|~/Library/Logs/x", true},
      {"empty log folder 40 days old", [](FixtureHome& h) { h.tree("Library/Logs/x", 0, 0, 40); }, logs, {},
       std::nullopt},
      {"log file itself", [](FixtureHome& h) {
         testkit::write_bytes(h / "Library/Logs/a.log", 10);
         testkit::set_mtime_days_ago(h / "Library/Logs/a.log", 31);
       },
       logs, {}, "logs|~/Library/Logs/a.log", true},
      {"cache exactly 7 days old", [](FixtureHome& h) { h.tree("Library/Caches/c", 1, 10, 7); }, caches, {},
       "caches|~/Library/Caches/c", true},
      {"old link to a big folder", [](FixtureHome& h) {
         h.tree("big", 3, 5000, 30);
         h.link("Library/Caches/l", h / "big");
         testkit::set_mtime_days_ago(h / "Library/Caches/l", 30);
       },
       caches, {}, std::nullopt},
      {"cache holding a git repository", [](FixtureHome& h) {
         h.tree("Library/Caches/repo/.git", 1, 10, 10);
         h.tree("Library/Caches/repo", 1, 10, 10);
       },
       caches, {}, "caches|~/Library/Caches/repo", false, "contains a git repository"},
      {"cache holding a signing key", [](FixtureHome& h) {
         h.tree("Library/Caches/k", 1, 10, 10);
         // The upper-case extension still counts as a signing key.
         testkit::write_bytes(h / "Library/Caches/k/release.JKS", 10);
         testkit::set_mtime_days_ago(h / "Library/Caches/k/release.JKS", 10);
       },
       caches, {}, "caches|~/Library/Caches/k", false, "contains a signing key"},
      {"keep verdict", [](FixtureHome& h) { h.tree("Archives", 1, 10, 0); },
       make_rule("arch", "directory", {"~/Archives"}, 0, "keep"), {}, "arch|~/Archives", false},
      {"blocked verdict", [](FixtureHome& h) { h.tree("Archives", 1, 10, 0); },
       make_rule("arch", "directory", {"~/Archives"}, 0, "blocked"), {}, "arch|~/Archives", false},
      {"action none", [](FixtureHome& h) { h.tree("Archives", 1, 10, 0); },
       make_rule("arch", "directory", {"~/Archives"}, 0, "review", "none"), {}, "arch|~/Archives", false},
      {"guided-script", [](FixtureHome& h) { h.tree("Archives", 1, 10, 0); },
       make_rule("arch", "directory", {"~/Archives"}, 0, "review", "guided-script"), {}, "arch|~/Archives", false},
      {"young directory: no age limit for directory rules", [](FixtureHome& h) { h.tree("D", 1, 10, 0); },
       make_rule("d", "directory", {"~/D"}, 30), {}, "d|~/D", true},
      {"directory path that is a link", [](FixtureHome& h) {
         h.tree("real", 2, 5000, 0);
         h.link("D", h / "real");
       },
       make_rule("d", "directory", {"~/D"}), {}, std::nullopt},
      {"rule path inside Documents", [](FixtureHome& h) { h.tree("Documents/BuildCache", 1, 10, 0); },
       make_rule("docs", "directory", {"~/Documents/BuildCache"}), {}, "docs|~/Documents/BuildCache", false,
       "protected: ~/Documents"},
      {"rule path containing a protected place", [](FixtureHome& h) { h.tree("Library/Mail/V10", 1, 10, 0); },
       make_rule("lib", "directory", {"~/Library"}), {}, "lib|~/Library", false,
       "protected: ~/Library/Mobile Documents"},
      {"absolute rule path outside home", [](FixtureHome& h) { h.tree(h.outside() / "Editors/2022.3", 1, 10, 0); },
       make_rule("ed", "children", {"{outside}/Editors"}), {}, "ed|{outside}/Editors/2022.3", true},
      {"Unity Library 20 days old", [](FixtureHome& h) { h.unity_project("Projects/Racer", 20); }, unity,
       {"~/Projects"}, "unity|~/Projects/Racer/Library", true, std::nullopt,
       "Rule unity: Racer"},
      {"Unity Library 3 days old", [](FixtureHome& h) { h.unity_project("Projects/Racer", 3); }, unity,
       {"~/Projects"}, std::nullopt},
      {"Unity project inside Documents", [](FixtureHome& h) { h.unity_project("Documents/Games/Kart", 20); },
       unity, {"~/Documents/Games"}, "unity|~/Documents/Games/Kart/Library", true, std::nullopt,
       "Rule unity: Kart"},
      {"Unity Library that is a link to Documents", [](FixtureHome& h) {
         h.tree("Documents/Notes", 1, 10, 20);
         testkit::write_file(h / "Projects/Racer/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 1");
         h.link("Projects/Racer/Library", h / "Documents");
       },
       unity, {"~/Projects"}, std::nullopt},
      {"Unity project without a project folder", [](FixtureHome& h) { h.unity_project("Projects/Racer", 20); },
       unity, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureHome h;
    c.build(h);
    // "{outside}" stands for the temporary folder around the home folder.
    auto place = [&](std::string s) {
      // Replaces only the first "{outside}", 9 being its length. It is applied to both rule paths
      // and the expected id so they agree.
      if (auto at = s.find("{outside}"); at != std::string::npos) s.replace(at, 9, h.outside().string());
      return s;
    };
    Rule rule = c.rule;
    for (auto& p : rule.paths) p = place(p);
    std::optional<std::string> want_id = c.want_id;
    if (want_id) want_id = place(*want_id);
    auto run = scan(h, {rule}, c.projects);
    ASSERT_TRUE(run.report.ok());
    const Report& r = *run.report;
    if (!want_id) {
      EXPECT_TRUE(r.items.empty()) << dump(r);
      continue;
    }
    ASSERT_EQ(r.items.size(), 1u) << dump(r);
    const Item& it = r.items[0];
    EXPECT_EQ(it.id, *want_id);
    EXPECT_EQ(it.selectable, c.selectable);
    EXPECT_EQ(it.blocked_reason, c.blocked);
    EXPECT_EQ(it.name, c.name ? c.name : rule.name);
    EXPECT_GT(it.size_bytes, 0u);
    // A guide is filled in exactly when the action is guided-script.
    EXPECT_TRUE(it.guide.empty() == (rule.action != "guided-script"));
  }
}

// is_selectable compares verdict and action exactly. Only "keep" and "blocked" verdicts, the none,
// tool-command and guided-script actions, or a blocked reason make it false. Unknown values and
// other cases pass.
TEST(Scan, SelectableNeedsNoReasonNoGuideAndAMovableVerdict) {
  struct Case {
    const char* verdict;
    const char* action;
    std::optional<std::string> blocked;
    bool want;
  };
  const Case cases[] = {
      {"safe-rebuilds", "trash", std::nullopt, true},
      {"safe-stale", "trash-children", std::nullopt, true},
      {"review", "empty-trash", std::nullopt, true},
      {"Keep", "trash", std::nullopt, true},  // values are compared exactly
      {"made-up", "made-up", std::nullopt, true},
      {"keep", "trash", std::nullopt, false},
      {"blocked", "trash", std::nullopt, false},
      {"review", "none", std::nullopt, false},
      {"review", "tool-command", std::nullopt, false},
      {"review", "guided-script", std::nullopt, false},
      {"safe-rebuilds", "trash", "unreadable", false},
      {"safe-rebuilds", "trash", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verdict) + " / " + c.action + " / " + c.blocked.value_or("(none)"));
    EXPECT_EQ(is_selectable(make_rule("r", "directory", {}, 0, c.verdict, c.action), c.blocked), c.want);
  }
}

// Children are listed in byte order, so "C" (upper case) comes before "a". Progress names each
// entry whose age passes, including the empty folder and the link that give no item. "young" at 29
// days fails the 30-day limit before progress and is never named.
TEST(Scan, ChildrenInByteOrderAgeTestedBeforeProgress) {
  FixtureHome h;
  h.tree("L/b", 1, 10, 40);
  h.tree("L/a", 1, 10, 30);
  h.tree("L/C", 1, 10, 100);
  h.tree("L/empty", 0, 0, 50);
  h.tree("L/young", 1, 10, 29);
  testkit::write_bytes(h / "L/file.log", 10);
  testkit::set_mtime_days_ago(h / "L/file.log", 45);
  h.link("L/link", h / "L/C");
  testkit::set_mtime_days_ago(h / "L/link", 60);
  // A name that is not valid UTF-8. Both the id and the progress text show the invalid byte
  // replaced.
  h.tree("L/\xff-bad", 1, 10, 31);

  auto run = scan(h, {make_rule("logs", "children", {"~/L"}, 30)});
  ASSERT_TRUE(run.report.ok());
  EXPECT_EQ(ids(*run.report), (std::vector<std::string>{"logs|~/L/C", "logs|~/L/a", "logs|~/L/b", "logs|~/L/file.log",
                                                        "logs|~/L/\xEF\xBF\xBD-bad"}));
  std::vector<std::string> paths;
  for (const auto& p : run.progress) paths.push_back(p.current_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "~/L", "~/L/C", "~/L/a", "~/L/b", "~/L/empty", "~/L/file.log",
                                             "~/L/link", "~/L/\xEF\xBF\xBD-bad"}));
  const Item& c = run.report->items[0];
  EXPECT_EQ(c.age_days, 100u);
  // C holds a single file, so its size equals that file's allocation. The link to C does not add
  // to it.
  EXPECT_EQ(c.size_bytes, testkit::allocated(h / "L/C/f0"));
}

// Progress comes at each rule start (empty path) and at each place looked at. found_bytes and
// items_found are the totals before that step.
TEST(Scan, ProgressAtEachStepWithRunningTotals) {
  FixtureHome h;
  h.tree("D", 2, 3000, 0);
  h.tree("K/old", 1, 2000, 10);
  h.tree("K/new", 1, 2000, 1);
  h.unity_project("P/Alpha", 20);
  h.unity_project("P/Beta", 1);
  h.tree("P/Empty/Library", 0, 0, 20);
  testkit::write_file(h / "P/Empty/ProjectSettings/ProjectVersion.txt", "v");
  testkit::TempDir bin;
  testkit::write_file(bin / "faketool", "");
  testkit::ScopedEnv path("PATH", bin.path().string());

  // Traced: "dir" reports "~/D" only. "~/missing" does not exist, and the "<project>" path is not
  // expanded for directory rules. "kids" names "~/K" and "~/K/old", while "K/new" at 1 day is
  // under its 5-day limit. "info" names "~/D" but adds no item. "unity" names all three
  // candidates, but only Alpha passes 14 days with content. The tool gives only its start
  // progress.
  const std::vector<Rule> rules = {
      make_rule("dir", "directory", {"~/D", "~/missing", "<project>/Library"}),
      make_rule("kids", "children", {"~/K"}, 5),
      make_rule("info", "info", {"~/D"}),
      make_rule("unity", "project-child", {"<project>/Library"}, 14),
      tool_rule("tool", {"faketool"}),
  };
  auto run = scan(h, rules, {"~/P"});
  ASSERT_TRUE(run.report.ok());
  const std::uint64_t d = testkit::allocated_tree(h / "D");
  const std::uint64_t k = testkit::allocated_tree(h / "K/old");
  const std::uint64_t a = testkit::allocated_tree(h / "P/Alpha/Library");
  struct Want {
    std::uint64_t index;
    const char* name;
    std::string path;
    std::uint64_t bytes, items;
  };
  const std::vector<Want> want = {
      {0, "Rule dir", "", 0, 0},
      {0, "Rule dir", "~/D", 0, 0},
      {1, "Rule kids", "", d, 1},
      {1, "Rule kids", "~/K", d, 1},
      {1, "Rule kids", "~/K/old", d, 1},
      {2, "Rule info", "", d + k, 2},
      {2, "Rule info", "~/D", d + k, 2},
      {3, "Rule unity", "", d + k, 2},
      {3, "Rule unity", "~/P/Alpha/Library", d + k, 2},
      {3, "Rule unity", "~/P/Beta/Library", d + k + a, 3},
      {3, "Rule unity", "~/P/Empty/Library", d + k + a, 3},
      {4, "Rule tool", "", d + k + a, 3},
  };
  ASSERT_EQ(run.progress.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("progress " + std::to_string(i));
    const Progress& p = run.progress[i];
    EXPECT_EQ(p.rule_index, want[i].index);
    EXPECT_EQ(p.rule_total, 5u);
    EXPECT_EQ(p.rule_name, want[i].name);
    EXPECT_EQ(p.current_path, want[i].path);
    EXPECT_EQ(p.found_bytes, want[i].bytes);
    EXPECT_EQ(p.items_found, want[i].items);
  }
  EXPECT_EQ(ids(*run.report), (std::vector<std::string>{"dir|~/D", "kids|~/K/old", "unity|~/P/Alpha/Library",
                                                        "tool|tool"}));
  // The tool item is listed but adds 0 bytes.
  EXPECT_EQ(run.report->total_bytes, d + k + a);
}

// Cancellation is checked after each progress point, not inside the callback. A full run gives 10
// progress points: dir 2 ("", "~/D"), kids 5 ("", "~/K", a, b, c) and unity 3 ("", One, Two).
TEST(Scan, CancelStopsAtTheNextTestedPoint) {
  FixtureHome h;
  h.tree("D", 2, 3000, 0);
  h.tree("K/a", 1, 10, 0);
  h.tree("K/b", 1, 10, 0);
  h.tree("K/c", 1, 10, 0);
  h.unity_project("P/One", 20);
  h.unity_project("P/Two", 20);
  const std::vector<Rule> rules = {
      make_rule("dir", "directory", {"~/D"}),
      make_rule("kids", "children", {"~/K"}),
      make_rule("unity", "project-child", {"<project>/Library"}),
  };
  struct Case {
    const char* label;
    std::string cancel_at;  // the current path (or "rule:<index>") whose progress sets the flag
    std::size_t progress_seen;
  };
  // e.g. cancelling at "~/K/a", the 5th progress, stops before "~/K/b", so 5 are seen. Cancelling
  // at the last candidate still fails with "cancelled" after all 10.
  const Case cases[] = {
      {"at a rule's start: its path is still reported, then the next rule stops", "rule:0", 2},
      {"while a directory is sized", "~/D", 2},
      {"at a children entry: the next entry stops", "~/K/a", 5},
      {"at the last children entry: the next rule stops", "~/K/c", 7},
      {"at a candidate: the next candidate stops", "~/P/One/Library", 9},
      {"at the last candidate: the end stops", "~/P/Two/Library", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = scan(h, rules, {"~/P"}, [&](const Progress& p) {
      if (c.cancel_at.starts_with("rule:"))
        return p.current_path.empty() && std::to_string(p.rule_index) == c.cancel_at.substr(5);
      return p.current_path == c.cancel_at;
    });
    ASSERT_FALSE(run.report.ok());
    EXPECT_EQ(run.report.error(), "cancelled");
    EXPECT_EQ(run.progress.size(), c.progress_seen);
  }

  // Already set: nothing is looked at.
  std::atomic<bool> cancel{true};
  std::size_t calls = 0;
  auto r = scan_with(h.home(), rules, {}, [&](const Progress&) { ++calls; }, cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(calls, 0u);

  // Not cancelled: the same scan completes.
  auto full = scan(h, rules, {"~/P"});
  ASSERT_TRUE(full.report.ok());
  EXPECT_EQ(full.progress.size(), 10u);
  // Six items: D, the three children of K (no age limit) and both Unity Libraries.
  EXPECT_EQ(full.report->items.size(), 6u);
}

// chmod 0 makes folders unreadable. Each refused folder is listed once in "~/" form, in the order
// met.
TEST(Scan, RefusedFoldersAreSkippedInHomeForm) {
  FixtureHome h;
  h.tree("Library/Developer/Xcode/DerivedData/Open", 2, 1000, 0);
  h.tree("Library/Developer/Xcode/DerivedData/Locked", 2, 1000, 0);
  h.tree("Locked", 1, 1000, 0);
  h.tree("Caches/old", 1, 1000, 30);
  h.tree("Caches/shut", 1, 1000, 30);
  ::chmod((h / "Library/Developer/Xcode/DerivedData/Locked").c_str(), 0);
  ::chmod((h / "Locked").c_str(), 0);
  ::chmod((h / "Caches/shut").c_str(), 0);
  h.tree("Unlistable/old", 1, 1000, 30);
  ::chmod((h / "Unlistable").c_str(), 0);
  const std::vector<Rule> rules = {
      make_rule("dd", "directory", {"~/Library/Developer/Xcode/DerivedData"}),
      make_rule("locked", "directory", {"~/Locked"}),
      make_rule("caches", "children", {"~/Caches"}, 7),
      make_rule("unlistable", "children", {"~/Unlistable"}),  // a children folder that cannot be listed leaves no trace
  };
  std::optional<Result<Report>> got;
  // Runs the scan inside run_without_read_override and asserts that it could.
  ASSERT_TRUE(testkit::run_without_read_override([&] {
    // A denial noted before the scan must not show up in this report's skipped list.
    note_denied("/left/by/earlier/work");
    std::atomic<bool> cancel{false};
    // A null progress function is accepted.
    got = scan_with(h.home(), rules, {}, nullptr, cancel);
  }));
  ASSERT_TRUE(got && got->ok());
  const Report& r = **got;
  // DerivedData still becomes an item sized from its open part only. The locked directory rule and
  // the refused cache child give no item.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"dd|~/Library/Developer/Xcode/DerivedData", "caches|~/Caches/old"}));
  EXPECT_EQ(r.items[0].size_bytes, testkit::allocated_tree(h / "Library/Developer/Xcode/DerivedData/Open"));
  EXPECT_EQ(r.skipped, (std::vector<std::string>{"~/Library/Developer/Xcode/DerivedData/Locked", "~/Locked",
                                                 "~/Caches/shut"}));
}

// A "children" entry holding more than the age budget's 20,000 entries: when
// young it is neither sized nor named in progress nor noted as refused; when
// old it is sized whole, refusals past the budget included.
TEST(Scan, ChildrenEntriesPastTheAgeBudget) {
  FixtureHome h;
  for (const char* name : {"young", "old"}) {
    const fs::path bulk = h / "Caches" / name / "bulk";
    fs::create_directories(bulk);
    for (int i = 0; i < 20010; ++i) testkit::write_file(bulk / ("e" + std::to_string(i)), "");
    h.tree(fs::path("Caches") / name / "data", 3, 1000, 0);
    h.tree(fs::path("Caches") / name / "shut", 1, 1000, 0);
  }
  // Ages every entry under old, not only the folder, and runs before the chmods so iteration can
  // still enter "shut".
  for (const auto& e : fs::recursive_directory_iterator(h / "Caches/old")) testkit::set_mtime_days_ago(e.path(), 30);
  ::chmod((h / "Caches/young/shut").c_str(), 0);
  ::chmod((h / "Caches/old/shut").c_str(), 0);
  const std::vector<Rule> rules = {make_rule("caches", "children", {"~/Caches"}, 7)};
  std::optional<Result<Report>> got;
  std::vector<std::string> shown;
  ASSERT_TRUE(testkit::run_without_read_override([&] {
    std::atomic<bool> cancel{false};
    got = scan_with(h.home(), rules, {}, [&](const Progress& p) { shown.push_back(p.current_path); }, cancel);
  }));
  ASSERT_TRUE(got && got->ok());
  const Report& r = **got;
  ASSERT_EQ(ids(r), (std::vector<std::string>{"caches|~/Caches/old"}));
  EXPECT_EQ(r.items[0].size_bytes, testkit::allocated_tree(h / "Caches/old/data"));
  EXPECT_EQ(r.items[0].age_days, 30u);
  EXPECT_EQ(r.skipped, (std::vector<std::string>{"~/Caches/old/shut"}));
  // Progress names the rule start, the rule path and the old child only.
  EXPECT_EQ(shown, (std::vector<std::string>{"", "~/Caches", "~/Caches/old"}));
}

// Everything the walk could touch, as the file system reports it (access times aside).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path(), ec).string();
    out[it->path().string()] = v;
  }
  return out;
}

// Snapshots the folder around the home, so writes beside the home are caught too.
TEST(Scan, OnlyReadsTheFileSystem) {
  FixtureHome h;
  h.developer();
  auto rules = dravelle::rules();
  ASSERT_TRUE(rules.ok());
  const auto before = snapshot(h.outside());
  // Guards against comparing two empty snapshots.
  ASSERT_GT(before.size(), 40u);
  auto run = scan(h, *rules, testkit::kDeveloperProjects);
  ASSERT_TRUE(run.report.ok());
  EXPECT_EQ(snapshot(h.outside()), before);
}

TEST(Scan, JsonFormsAreCompactWithNulls) {
  // Aggregate init in field order: index, total, name, path, bytes, items.
  Progress p{2, 17, "App caches", "~/Library/Caches/x", 4096, 3};
  EXPECT_EQ(dump(p), R"({"rule_index":2,"rule_total":17,"rule_name":"App caches",)"
                     R"("current_path":"~/Library/Caches/x","found_bytes":4096,"items_found":3})");

  // Fields left at their defaults show size_known true, selectable and verified false, guide []
  // and command null. resolved is never written.
  Item it;
  it.id = "r|~/x";
  it.rule = "r";
  it.pack = "p";
  it.name = "N";
  it.path = "~/x";
  it.size_bytes = 8192;
  it.verdict = "review";
  it.action = "trash";
  it.age_days = 4;
  it.regen_cost = "c";
  it.explain = "e";
  it.requires_closed = {"Xcode"};
  it.blocked_reason = "unreadable";
  Report r;
  r.items = {it};
  // Each pair is written as a two-element array.
  r.unmatched_large = {{"~/big", 123}};
  r.total_bytes = 8192;
  r.skipped = {"~/Locked"};
  EXPECT_EQ(dump(r), R"({"schema":"dravelle-report/1","items":[{"id":"r|~/x","rule":"r","pack":"p","name":"N",)"
                     R"("path":"~/x","size_bytes":8192,"size_known":true,"verdict":"review","action":"trash",)"
                     R"("age_days":4,"regen_cost":"c","explain":"e","selectable":false,"verified":false,)"
                     R"("requires_closed":["Xcode"],"guide":[],"command":null,"blocked_reason":"unreadable"}],)"
                     R"("unmatched_large":[["~/big",123]],"total_bytes":8192,"skipped":["~/Locked"]})");
  EXPECT_EQ(dump(Report{}),
            R"({"schema":"dravelle-report/1","items":[],"unmatched_large":[],"total_bytes":0,"skipped":[]})");
}

}  // namespace
}  // namespace dravelle
