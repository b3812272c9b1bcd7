/*
 * Tests for the AI report: the search that adds large uncovered folders to a report, the report
 * text with and without the folders privacy mode, report ids, and redaction of home paths and user
 * names. Each folder-search test builds a fixture home with trees of known file counts and reads
 * sizes back from disk rather than assuming them. The search runs through add() with the built-in
 * rule list, and reports are compared as whole JSON dumps where nothing may change. One test
 * checks that a found folder is refused by both moving routes once its path leads somewhere else.
 */
#include "ai_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include "ai_security.h"
#include "clean.h"
#include "fixture_home.h"
#include "paths.h"
#include "rules.h"
#include "testkit.h"
#include "trash.h"

namespace dravelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Relative to the fixture home; tests join folder names onto it, and the search is expected to
// look at the folders directly under it.
const std::string kAppSupport = "Library/Application Support";

// The built-in rule list (its "unknown-large" rule names the roots searched).
const std::vector<Rule>& builtin_rules() {
  // Loaded once per process; a load failure is recorded as a test failure and leaves an empty list
  // instead of stopping the run.
  static const std::vector<Rule> r = [] {
    auto got = rules();
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<Rule>{};
  }();
  return r;
}

// A selectable "safe" item moved by "trash", named from its id, so "a|~/a" gets the name "Name of
// a|~/a"; the fixed explain and regen_cost come out in the text as what_it_is "what it is" and
// if_removed "cost".
Item item_of(std::string id, std::string rule, std::string path, std::uint64_t size) {
  Item it;
  it.id = std::move(id);
  it.rule = std::move(rule);
  it.path = std::move(path);
  it.name = "Name of " + it.id;
  it.size_bytes = size;
  it.verdict = "safe";
  it.action = "trash";
  it.explain = "what it is";
  it.regen_cost = "cost";
  it.selectable = true;
  return it;
}

// Item ids in report order, to compare which items a search produced.
std::vector<std::string> ids(const Report& r) {
  std::vector<std::string> out;
  for (const auto& it : r.items) out.push_back(it.id);
  return out;
}

// The whole report as one string, so that equality of dumps catches a change to any field.
std::string dump(const Report& r) { return nlohmann::ordered_json(r).dump(); }

// Takes the report by value and returns the searched copy, so the caller's report stays available
// for another run with other arguments; cancel is never set.
Report add(const testkit::FixtureHome& h, Report r, std::uint64_t min_bytes, bool selectable = true) {
  std::atomic<bool> cancel{false};
  ai::add_unknown(r, h.home(), builtin_rules(), selectable, min_bytes, cancel);
  return r;
}

// ---------------------------------------------------------------------------
// The folder search.

TEST(AddUnknown, OffersLargeFoldersNoItemCoversAndListsTheOthers) {
  // Offered folders are those under a searched root that are large enough and neither hold nor lie
  // inside an item; links and loose files are ignored, and some large folders are only listed as
  // not offered.
  testkit::FixtureHome h;
  // Four 4 KiB blocks per file on the usual file systems; sizes are read back, not assumed.
  const auto big = h.tree(kAppSupport + "/BigApp", 6, 4096, 40);
  // The smallest folder expected to be offered: its size becomes the minimum, which also shows the
  // minimum is met at equality.
  const auto mid = h.tree("Library/Logs/ToolLogs", 4, 4096);
  h.tree(kAppSupport + "/Small", 1, 10);                      // below the minimum: in no list
  const auto apple = h.tree(kAppSupport + "/com.apple.Music", 5, 4096);
  const auto keychain = h.tree(kAppSupport + "/KeychainsExtra", 4, 4096);
  const auto applefoo = h.tree(kAppSupport + "/com.applefoo", 4, 4096);  // lacks the dot: offered
  const auto photos = h.tree(kAppSupport + "/photos", 4, 4096);          // lower case: offered
  const auto repo = h.tree(kAppSupport + "/Repo", 4, 4096);
  fs::create_directories(repo / ".git");
  h.tree(kAppSupport + "/Claude/vm_bundles", 8, 4096);  // holds an item: skipped
  h.tree(".cache/pip/inside", 8, 4096);                 // inside an item: skipped
  h.link(kAppSupport + "/LinkToBig", big);              // a link is not a folder
  testkit::write_bytes(h / kAppSupport / "loose-file", 100000);

  // Two existing items come first, so the search's items start at index 2.
  Report r;
  r.items = {item_of("claude|~/Library/Application Support/Claude/vm_bundles", "claude",
                     "~/Library/Application Support/Claude/vm_bundles", 5),
             item_of("pip|~/.cache/pip", "pip", "~/.cache/pip", 7)};
  // Kept as given: no root is refused here, so the search must add nothing to it.
  r.skipped = {"~/earlier"};
  // The assertion keeps the small folder below the minimum, so it must land in neither list.
  const std::uint64_t min = testkit::allocated_tree(mid);
  ASSERT_GT(min, testkit::allocated_tree(h / kAppSupport / "Small"));
  Report got = add(h, r, min, /*selectable=*/true);

  const auto size = [&](const fs::path& p) { return testkit::allocated_tree(p); };
  // Candidates, largest first; equal sizes keep the order found (roots in rule order, names bytewise).
  std::vector<std::pair<std::string, std::uint64_t>> offered;
  // Skips the two items that were in the report before the search.
  for (std::size_t i = 2; i < got.items.size(); ++i) offered.emplace_back(got.items[i].path, got.items[i].size_bytes);
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"~/Library/Application Support/BigApp", size(big)},
                         {"~/Library/Application Support/com.applefoo", size(applefoo)},
                         {"~/Library/Application Support/photos", size(photos)},
                         {"~/Library/Logs/ToolLogs", size(mid)}}));
  // Folders found large enough but not offered keep their sizes and the same largest-first order;
  // the folder with a .git inside is one of them.
  EXPECT_EQ(got.unmatched_large, (std::vector<std::pair<std::string, std::uint64_t>>{
                                     {"~/Library/Application Support/com.apple.Music", size(apple)},
                                     {"~/Library/Application Support/KeychainsExtra", size(keychain)},
                                     {"~/Library/Application Support/Repo", size(repo)}}));

  ASSERT_GE(got.items.size(), 3u);
  // BigApp is the largest offered folder, so it is the first item the search appended.
  const Item& it = got.items[2];
  EXPECT_EQ(it.id, "unknown-large|~/Library/Application Support/BigApp");
  EXPECT_EQ(it.rule, "unknown-large");
  EXPECT_EQ(it.pack, "unknown");
  EXPECT_EQ(it.name, "Large folder: BigApp");
  EXPECT_TRUE(it.size_known);
  EXPECT_EQ(it.verdict, "review");
  EXPECT_EQ(it.action, "trash");
  // The age given when BigApp's tree was made is read back as its age in days.
  EXPECT_EQ(it.age_days, 40u);
  EXPECT_TRUE(it.selectable);
  EXPECT_FALSE(it.verified);
  EXPECT_TRUE(it.requires_closed.empty() && it.guide.empty());
  EXPECT_FALSE(it.command || it.blocked_reason);
  const auto& rule = *std::find_if(builtin_rules().begin(), builtin_rules().end(),
                                   [](const Rule& x) { return x.id == "unknown-large"; });
  // The explanation and regeneration cost come from the rule, not from the folder.
  EXPECT_EQ(it.explain, rule.explain);
  EXPECT_EQ(it.regen_cost, rule.regen.cost);

  // total_bytes is recounted over every item, the two earlier ones (5 and 7 bytes) included.
  std::uint64_t sum = 0;
  for (const auto& i : got.items) sum += i.size_bytes;
  EXPECT_EQ(got.total_bytes, sum);
  EXPECT_EQ(got.skipped, std::vector<std::string>{"~/earlier"});

  // The flag passed in decides whether the items may be ticked.
  for (const auto& i : add(h, r, min, false).items)
    if (i.rule == "unknown-large") EXPECT_FALSE(i.selectable) << i.id;
}

// With the minimum equal to the folder's size it becomes an item; one byte more and it appears in
// no list at all.
TEST(AddUnknown, MinimumSizeIsInclusive) {
  testkit::FixtureHome h;
  // A single folder under one searched root, so the item count is 0 or 1.
  const auto f = h.tree(".m2/repository", 3, 4096);
  const std::uint64_t size = testkit::allocated_tree(f);
  for (auto [min, expect_item] : {std::pair{size, true}, std::pair{size + 1, false}}) {
    SCOPED_TRACE(min);
    Report got = add(h, Report{}, min);
    EXPECT_EQ(got.items.size(), expect_item ? 1u : 0u);
    EXPECT_TRUE(got.unmatched_large.empty()) << "a folder below the minimum is in no list";
  }
}

// 32 offered folders compete for 25 places: n30 down to n21 take indices 0 to 9, the three 20-file
// folders take 10 to 12, and counting down from n20 at 12 puts n08 at 24. The 30 not-offered
// folders keep n30 down to n06, which is exactly 25.
TEST(AddUnknown, KeepsTheTwentyFiveLargestOfEachListInFoundOrderForEqualSizes) {
  testkit::FixtureHome h;
  // 30 offered folders: n01..n30 with n files each, and two of equal size (eq-a, eq-b) in between.
  for (int n = 1; n <= 30; ++n) {
    // Zero-padded, so the expected paths read "n08" and names sort bytewise in numeric order.
    char name[16];
    std::snprintf(name, sizeof name, "n%02d", n);
    h.tree(fs::path(".local/share") / name, n, 4096);
    h.tree(fs::path(kAppSupport) / ("com.apple." + std::string(name)), n, 4096);
  }
  h.tree(".cache/eq-b", 20, 4096);
  h.tree(".android/eq-a", 20, 4096);  // a root earlier in rule order than ~/.cache

  // A minimum of one byte lets every folder qualify, so only the cap of 25 trims the lists.
  Report got = add(h, Report{}, 1);
  ASSERT_EQ(got.items.size(), 25u);
  EXPECT_EQ(got.items[0].path, "~/.local/share/n30");
  // Three folders of 20 files, in found order: ~/.android and ~/.cache come before ~/.local/share.
  auto at = [&](std::size_t i) { return got.items[i].path; };
  EXPECT_EQ(at(9), "~/.local/share/n21");
  EXPECT_EQ(at(10), "~/.android/eq-a");
  EXPECT_EQ(at(11), "~/.cache/eq-b");
  EXPECT_EQ(at(12), "~/.local/share/n20");
  EXPECT_EQ(at(24), "~/.local/share/n08");
  ASSERT_EQ(got.unmatched_large.size(), 25u);
  EXPECT_EQ(got.unmatched_large.front().first, "~/Library/Application Support/com.apple.n30");
  EXPECT_EQ(got.unmatched_large.back().first, "~/Library/Application Support/com.apple.n06");
}

// Each case starts from the same report and must come back byte for byte equal to it.
TEST(AddUnknown, LeavesTheReportUntouchedWithoutTheRuleWhenCancelledOrWithoutHome) {
  testkit::FixtureHome h;
  h.tree(".ollama/models", 3, 4096);
  h.tree(kAppSupport + "/com.apple.x", 3, 4096);
  Report r;
  r.items = {item_of("a|~/a", "a", "~/a", 10)};
  r.total_bytes = 999;  // deliberately not the sum: only the search may recount it
  r.unmatched_large = {{"~/earlier", 1}};
  r.skipped = {"~/x"};
  // Taken before any case runs, so every case is compared to the untouched report.
  const std::string before = dump(r);

  {
    SCOPED_TRACE("no unknown-large rule");
    // The built-in list minus the rule whose paths name the roots; with no roots there is nothing
    // to search.
    std::vector<Rule> without;
    for (const auto& rule : builtin_rules())
      if (rule.id != "unknown-large") without.push_back(rule);
    Report got = r;
    std::atomic<bool> cancel{false};
    ai::add_unknown(got, h.home(), without, true, 1, cancel);
    EXPECT_EQ(dump(got), before);
  }
  {
    SCOPED_TRACE("cancelled");
    Report got = r;
    // Set before the call, so the search stops and nothing it gathered is written into the report.
    std::atomic<bool> cancel{true};
    ai::add_unknown(got, h.home(), builtin_rules(), true, 1, cancel);
    EXPECT_EQ(dump(got), before);
  }
  {
    SCOPED_TRACE("HOME unset: the roots are not looked up in the current folder");
    // The current folder is moved to the fixture home, so roots resolved against it would find the
    // fixture folders; an empty home must find none. It is restored before the check.
    const fs::path old = fs::current_path();
    fs::current_path(h.home());
    Report got = r;
    std::atomic<bool> cancel{false};
    ai::add_unknown(got, "", builtin_rules(), true, 1, cancel);
    fs::current_path(old);
    // Only the item that was already there remains, and no folder is listed.
    EXPECT_TRUE(got.items.size() == 1 && got.unmatched_large.empty()) << dump(got);
  }
}

// An unreadable root joins skipped once even if it is already listed, and a refusal noted earlier
// on the same thread is added too.
TEST(AddUnknown, RefusedRootJoinsSkippedOnce) {
  testkit::FixtureHome h;
  const auto lima = h.tree(".lima/vm", 1, 4096);
  h.tree(".colima/open", 3, 4096);
  ::chmod((h / ".lima").c_str(), 0);
  Report got;
  got.skipped = {"~/.lima"};
  // The result tells whether the block ran; permissions are restored before the assertion so an
  // early return cannot leave the folder unreadable.
  bool ran = testkit::run_without_read_override([&] {
    note_denied(h / "Library/Logs/Shut");  // a refusal noted earlier on this thread, e.g. by the scan
    std::atomic<bool> cancel{false};
    ai::add_unknown(got, h.home(), builtin_rules(), true, 1, cancel);
  });
  ::chmod((h / ".lima").c_str(), 0755);
  ASSERT_TRUE(ran);
  EXPECT_EQ(got.skipped, (std::vector<std::string>{"~/.lima", "~/Library/Logs/Shut"}));
  // The readable root still yields its folder.
  EXPECT_EQ(ids(got), std::vector<std::string>{"unknown-large|~/.colima/open"});
}

TEST(AddUnknown, FoundFoldersMoveOnlyFromWhereTheyWereFound) {
  // ~/.cache/models is found; then ~/.cache becomes a link to ~/Work, whose own
  // "models" folder now answers to the found path and lies inside the rule's
  // root (which follows the link too). Neither road may move it.
  using Move = std::function<RunResult(const testkit::FixtureHome&, const Report&, const std::string& id,
                                       const Trasher&)>;
  // Shared by both routes and never set, so neither move is cancelled.
  const std::atomic<bool> never{false};
  // The two routes that can move a folder the search found: the ordinary clean with an explicit
  // yes, and the move of a folder flagged in the security review.
  const std::vector<std::pair<const char*, Move>> routes = {
      {"clean with an explicit yes",
       [&](const testkit::FixtureHome& h, const Report& r, const std::string& id, const Trasher& t) {
         // Limits at their maxima, so neither the byte nor the item limit is what refuses the
         // move.
         Options o;
         o.explicit_yes = {id};
         o.max_bytes = kMaxBytes;
         o.max_items = kMaxItems;
         return execute_with(h.home(), builtin_rules(), r, {id}, o, t, [](const ExecProgress&) {}, never);
       }},
      {"security move of a flagged folder",
       [&](const testkit::FixtureHome& h, const Report& r, const std::string& id, const Trasher& t) {
         Options base;
         base.max_bytes = kMaxBytes;
         base.max_items = kMaxItems;
         // Nothing was sent, the id is both flagged and ticked, and the move is confirmed, so only
         // the check of the folder itself can refuse it.
         auto moved = ai::security_trash(h.home(), builtin_rules(), r, {}, {id}, {id}, true, base, t,
                                         [](const ExecProgress&) {}, never);
         EXPECT_TRUE(moved) << moved.error();
         // A failed call yields an empty result, which then fails the single-outcome assertion
         // below.
         return moved ? moved->result : RunResult{};
       }},
  };
  for (const auto& [route, move] : routes) {
    SCOPED_TRACE(route);
    testkit::FixtureHome h;
    h.tree(".cache/models", 3, 4096);
    const Report r = add(h, Report{}, 1);
    ASSERT_EQ(ids(r), std::vector<std::string>{"unknown-large|~/.cache/models"});
    // The original folder is moved away and ~/.cache becomes a link into ~/Work, whose models
    // folder has 2 files instead of 3 and now answers to the found path.
    fs::rename(h / ".cache", h / "cache-before");
    const auto work = h.tree("Work/models", 2, 4096);
    // Snapshot of the folder that must survive untouched.
    const auto before = testkit::tree_contents(work);
    h.link(".cache", h / "Work");
    // The trash folder lies outside the fixture home, away from every searched root.
    const FolderTrash trash(h.outside() / "bin");

    const RunResult got = move(h, r, r.items[0].id, trash);
    ASSERT_EQ(got.outcomes.size(), 1u);
    // Refused as changed, with nothing journaled and the contents unchanged.
    EXPECT_EQ(got.outcomes[0].status, "refused");
    EXPECT_EQ(got.outcomes[0].detail, "changed since the scan");
    EXPECT_TRUE(got.journal.empty());
    EXPECT_EQ(testkit::tree_contents(work), before);
  }
}

// ---------------------------------------------------------------------------
// The report text.

Report sample_report(const fs::path& home) {
  // Four items: two of the rule "unknown-large" and one project library, all hidden under the
  // folders mode, and a protected item that stays visible between them.
  Report r;
  Item unity = item_of("unity-project-library|~/Projects/Racer/Library", "unity-project-library",
                       "~/Projects/Racer/Library", 900);
  unity.name = "Unity Library: Racer";
  Item u1 = item_of("unknown-large|~/.ollama/models", "unknown-large", "~/.ollama/models", 800);
  u1.name = "Large folder: models";
  // The home path inside a text value, so the report can be checked for redaction of values.
  u1.explain = "Stored at " + home.string() + "/.ollama/models";
  Item kept = item_of("xcode-archives|~/Library/Developer/Xcode/Archives", "xcode-archives",
                      "~/Library/Developer/Xcode/Archives", 700);
  kept.selectable = false;
  kept.blocked_reason = "kept item needs an explicit yes";
  kept.requires_closed = {"Xcode"};
  Item u2 = item_of("unknown-large|~/.lima/default", "unknown-large", "~/.lima/default", 600);
  u2.name = "Large folder: default";
  // The hidden kinds sit at positions 0, 1 and 3, so aliases 1 to 3 skip the protected item.
  r.items = {u1, unity, kept, u2};
  r.total_bytes = 3000;
  // Sizes stay visible under hiding, and only their paths are replaced.
  r.unmatched_large = {{"~/Library/Application Support/com.apple.Music", 5000}, {"~/.cache/Repo", 4000}};
  r.skipped = {"~/a", "~/b"};
  return r;
}

// Keys come out sorted bytewise at every level, and the non-ASCII name is written as it is rather
// than escaped.
TEST(AiReport, TextHasKeysInByteOrderAndIsPrettyPrinted) {
  Report r;
  Item it = item_of("npm-cache|~/.npm/_cacache", "npm-cache", "~/.npm/_cacache", 4096);
  it.age_days = 3;
  it.name = "npm cache ü";
  r.items = {it};
  r.total_bytes = 4096;
  r.skipped = {"~/x"};
  // The disk sizes are given, so they appear as numbers rather than null.
  const std::string text = ai::export_report_with(r, std::uint64_t{100}, std::uint64_t{200}, false, "/Users/nobody");
  const std::string expected = R"({
  "disk_free_bytes": 100,
  "disk_total_bytes": 200,
  "folders_skipped_no_permission": 1,
  "items": [
    {
      "age_days": 3,
      "blocked_because": null,
      "can_be_cleaned": true,
      "found_by_rule": true,
      "id": "npm-cache|~/.npm/_cacache",
      "if_removed": "cost",
      "name": "npm cache ü",
      "needs_apps_closed": [],
      "path": "~/.npm/_cacache",
      "size_bytes": 4096,
      "verdict": "safe",
      "what_it_is": "what it is"
    }
  ],
  "large_folders_not_offered": [],
  "schema": "dravelle-report/1",
  "total_reclaimable_bytes": 4096
})";
  EXPECT_EQ(text, expected);

  // The id is inserted in byte order, between large_folders_not_offered and schema, and the lines
  // around it are checked.
  const std::string with_id = ai::with_report_id(text, "r1700000000123");
  // Splits on newlines; the text after the last newline is the final line.
  auto lines_of = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0, j;
    while ((j = s.find('\n', i)) != std::string::npos) out.push_back(s.substr(i, j - i)), i = j + 1;
    out.push_back(s.substr(i));
    return out;
  };
  auto lines = lines_of(with_id);
  auto pos = std::find(lines.begin(), lines.end(), "  \"report_id\": \"r1700000000123\",");
  ASSERT_NE(pos, lines.end()) << with_id;
  EXPECT_EQ(*(pos - 1), "  \"large_folders_not_offered\": [],");
  EXPECT_EQ(*(pos + 1), "  \"schema\": \"dravelle-report/1\",");
  // Setting it again replaces the id; a text that is not JSON comes back as it was.
  EXPECT_EQ(ai::with_report_id(with_id, "r2"), ai::with_report_id(text, "r2"));
  // The empty text, prose, and truncated objects or arrays are not JSON, so each comes back
  // unchanged.
  for (std::string odd : {"", "not json", "{\"a\":", "[1,2"}) EXPECT_EQ(ai::with_report_id(odd, "r1"), odd);
  // Valid JSON that is not an object gets no id, yet it comes back re-printed in the pretty
  // layout.
  EXPECT_EQ(ai::with_report_id("[1]", "r1"), "[\n  1\n]");
}

// The hidden items are numbered in report order, and each entry points into the report itself.
TEST(AiReport, FoldersPrivacyAliasesHiddenItemsInReportOrder) {
  const fs::path home = "/Users/tester";
  const Report r = sample_report(home);
  auto hidden = ai::hidden_index(r);
  ASSERT_EQ(hidden.size(), 3u);
  EXPECT_EQ(hidden[0], &r.items[0]);
  EXPECT_EQ(hidden[1], &r.items[1]);
  EXPECT_EQ(hidden[2], &r.items[3]);

  // Hidden and with no disk sizes: both disk fields are null.
  const json shown = json::parse(ai::export_report_with(r, std::nullopt, std::nullopt, true, home));
  EXPECT_TRUE(shown["disk_free_bytes"].is_null());
  EXPECT_TRUE(shown["disk_total_bytes"].is_null());
  // The count of skipped folders is shown, never their paths.
  EXPECT_EQ(shown["folders_skipped_no_permission"], 2);
  EXPECT_EQ(shown["total_reclaimable_bytes"], 3000);
  const auto& items = shown["items"];
  ASSERT_EQ(items.size(), 4u);
  // Each hidden item takes the next alias number, while the protected item keeps its real id and
  // name.
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"hidden-folder|#1", "Large folder 1"},
      {"hidden-folder|#2", "Large folder 2"},
      {"xcode-archives|~/Library/Developer/Xcode/Archives", "Name of xcode-archives|~/Library/Developer/Xcode/Archives"},
      {"hidden-folder|#3", "Large folder 3"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i]["id"], expect[i].first);
    EXPECT_EQ(items[i]["name"], expect[i].second);
    EXPECT_EQ(items[i]["size_bytes"], r.items[i].size_bytes);
    // Only items of the rule "unknown-large" count as not found by a rule; the project library is
    // hidden yet found by one.
    EXPECT_EQ(items[i]["found_by_rule"], r.items[i].rule != "unknown-large");
  }
  // The path is replaced, while the explanation stays with the home path turned into "~".
  EXPECT_EQ(items[0]["path"], "(hidden by your privacy setting)");
  EXPECT_EQ(items[0]["what_it_is"], "Stored at ~/.ollama/models") << "texts stay, redacted";
  EXPECT_EQ(items[2]["path"], "~/Library/Developer/Xcode/Archives");
  EXPECT_EQ(items[2]["can_be_cleaned"], false);
  EXPECT_EQ(items[2]["blocked_because"], "kept item needs an explicit yes");
  EXPECT_EQ(items[2]["needs_apps_closed"], json::array({"Xcode"}));
  // Folders not offered become "(hidden k)" by position, and their sizes stay.
  EXPECT_EQ(shown["large_folders_not_offered"],
            json::parse(R"j([{"path":"(hidden 1)","size_bytes":5000},{"path":"(hidden 2)","size_bytes":4000}])j"));

  // With hiding off nothing is aliased, and values are still redacted.
  const std::string plain = ai::export_report_with(r, std::nullopt, std::nullopt, false, home);
  EXPECT_EQ(plain.find("hidden"), std::string::npos) << "standard privacy aliases nothing";
  EXPECT_NE(plain.find("\"id\": \"unknown-large|~/.ollama/models\""), std::string::npos);
  EXPECT_NE(plain.find("\"what_it_is\": \"Stored at ~/.ollama/models\""), std::string::npos);
  EXPECT_NE(plain.find("\"path\": \"~/Library/Application Support/com.apple.Music\""), std::string::npos);
}

// The id must fall between two clock readings taken around the call.
TEST(AiReport, ReportIdIsRAndEpochMillis) {
  const std::uint64_t before = epoch_millis();
  const std::string id = ai::new_report_id();
  const std::uint64_t after = epoch_millis();
  ASSERT_TRUE(std::regex_match(id, std::regex("r[0-9]+"))) << id;
  const std::uint64_t ms = std::stoull(id.substr(1));
  EXPECT_TRUE(before <= ms && ms <= after);
}

// ---------------------------------------------------------------------------
// Redaction.

TEST(AiReport, RedactionRewritesValuesOnly) {
  // A user name the JSON around the values also spells leaves keys and
  // literals alone; any other name comes out as redacting the whole text gave.
  struct Row {
    const char* label;
    std::string user;
    bool spelled_by_the_json;
  };
  // Each user name is 5 bytes or longer, so redaction applies to it; the first three are also
  // spelled by keys or literals of the text.
  const Row rows[] = {
      {"a literal", "false", true},
      {"a key of the report", "items", true},
      {"a key of each item", "found_by_rule", true},
      {"a name in values only", "alice", false},
      {"a project's name", "Racer", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The home folder ends in the user name, so both the path and the name alone are redacted.
    const fs::path home = "/home/" + row.user;
    Report r = sample_report(home);
    // The user name inside a value, to check that the name alone is replaced there.
    r.items[0].name = "Large folder: " + row.user + "-data";
    const std::string text = ai::export_report_with(r, 10, 20, false, home);
    // Parsed without exceptions, so a broken text fails the assertion below instead of throwing.
    const json doc = json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    std::vector<std::string> keys;
    // The top-level keys must survive even when the user name spells one of them.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"disk_free_bytes", "disk_total_bytes", "folders_skipped_no_permission",
                                              "items", "large_folders_not_offered", "schema",
                                              "total_reclaimable_bytes"}));
    ASSERT_EQ(doc["items"].size(), 4u);
    for (const auto& it : doc["items"]) {
      // Every item keeps all 12 keys, and its booleans stay booleans when the name spells "false".
      EXPECT_EQ(it.size(), 12u);
      EXPECT_TRUE(it["can_be_cleaned"].is_boolean() && it["found_by_rule"].is_boolean()) << it.dump();
    }
    // The name alone becomes "<user>" inside the value.
    EXPECT_EQ(doc["items"][0]["name"], "Large folder: <user>-data");
    EXPECT_EQ(doc["items"][0]["what_it_is"], "Stored at ~/.ollama/models");
    // The redacted text still takes a report id.
    EXPECT_EQ(json::parse(ai::with_report_id(text, "r5"), nullptr, false).value("report_id", ""), "r5");
    // Where no key or literal spells the name, redacting value by value gives the same text as
    // redacting the whole unredacted export.
    if (!row.spelled_by_the_json)
      EXPECT_EQ(text, ai::redact(ai::export_report_with(r, 10, 20, false, ""), home));
  }
}

TEST(Redact, HomePathAndLongUserNames) {
  struct Row {
    const char* what;
    const char* home;
    const char* text;
    const char* expected;
  };
  // Worked cases: with the 5-byte name "aaaaa", ten a's give two "<user>" and seven give
  // "<user>aa"; the home path is replaced even inside a longer path, so "/data" plus the home path
  // plus "/x" becomes "/data~/x".
  const Row rows[] = {
      {"5-byte name: path, /Users form, name alone and inside a name", "/home/alice",
       "/home/alice/x /Users/alice/y alice alice-old /home/alicex", "~/x ~/y <user> <user>-old ~x"},
      {"4-byte name: only the full home path", "/home/bob1", "/home/bob1/x /Users/bob1/y bob1 bob1-old",
       "~/x /Users/bob1/y bob1 bob1-old"},
      {"home on /Users", "/Users/grace", "/Users/grace/Library grace's", "~/Library <user>'s"},
      {"home path inside another path", "/home/alice", "/data/home/alice/x /home/alice2", "/data~/x ~2"},
      {"case-sensitive", "/home/alice", "/HOME/ALICE Alice", "/HOME/ALICE Alice"},
      {"trailing slash names the same folder", "/home/alice/", "/home/alice/x", "~/x"},
      {"root folder", "/", "/Users/x /etc/passwd", "/Users/x /etc/passwd"},
      {"HOME unset", "", "/Users/alice/x alice", "/Users/alice/x alice"},
      {"last component ..: only the path", "/home/users/..", "/home/users/../x users ..", "~/x users .."},
      {"non-overlapping, left to right", "/home/aaaaa", "aaaaaaaaaa aaaaaaa", "<user><user> <user>aa"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ai::redact(row.text, row.home), row.expected);
  }
}

}  // namespace
}  // namespace dravelle
