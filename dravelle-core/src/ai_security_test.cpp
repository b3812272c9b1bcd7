/*
 * Tests the security review from three sides: parse_security on replies built as JSON text against
 * a hand-made report, security_trash_review on ticked ids against that report, and security_trash
 * against a developer fixture home scanned with the built-in rules. The hand-made report has one
 * item for each way an item can be refused, so every expected note or why-not traces back to one
 * item's action, selectable flag or blocked reason. Scanned keeps the fixture, rules, report,
 * options and a fake trasher together, so each move test starts from a fresh scan and can check
 * the disk afterwards.
 */
#include "ai_security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_home.h"
#include "paths.h"
#include "testkit.h"
#include "trash_fakes.h"
#include "ai_prompt.h"
#include "undo.h"

namespace dravelle::ai {
namespace {

namespace fs = std::filesystem;

// Every item gets rule "r" and a name and path made from its id (the path is "~/" plus the id), so
// later checks can rebuild the expected path from the id alone; `blocked` fills blocked_reason.
Item item(std::string id, std::uint64_t size, std::string action, bool selectable,
          std::optional<std::string> blocked = std::nullopt) {
  Item i;
  i.id = id;
  i.rule = "r";
  i.name = "name of " + id;
  i.path = "~/" + id;
  i.size_bytes = size;
  i.action = std::move(action);
  i.selectable = selectable;
  i.blocked_reason = std::move(blocked);
  return i;
}

// The sizes differ so that the sort by size can be seen. small, big and mid are selectable (mid
// with trash-children), tool has a tool-command action, locked carries a blocked reason and kept
// is unselectable without one.
Report sample_report() {
  Report r;
  r.items = {
      item("small", 10, "trash", true),
      item("big", 1000, "trash", true),
      item("mid", 100, "trash-children", true),
      item("tool", 50, "tool-command", false),
      item("locked", 70, "trash", false, "Inside a protected folder"),
      item("kept", 30, "trash", false),
  };
  return r;
}

// Joins the parts without escaping, so any id or note passed here must hold no quote or backslash;
// the note defaults to empty.
std::string flag(const std::string& id, const std::string& severity, const std::string& note = "") {
  return R"({"item_id":")" + id + R"(","severity":")" + severity + R"(","note":")" + note + "\"}";
}

TEST(ParseSecurity, KeepsScannedItemsOncePerIdOrderedBySeverityThenSize) {
  const Report r = sample_report();
  // The prose before the object and the code fence after it are skipped, since only the text from
  // the first "{" to the last "}" is read. The schema key is ignored, and "nope" appears twice to
  // show that each unknown id is counted.
  const std::string reply = "Here is the review:\n```json\n{\"schema\":\"dravelle-review/1\",\"summary\":\"Two risks\","
                            "\"flags\":[" +
                            flag("small", "High", "capital H") + "," + flag("mid", "info") + "," +
                            flag("nope", "high") + "," + flag("tool", "warn") + "," + flag("big", "info") + "," +
                            flag("locked", "high", "keys") + "," + flag("big", "high") + "," + flag("nope", "info") +
                            "," + flag("kept", "nonsense") + "]}\n```";
  auto review = parse_security(r, SentReport{}, reply);
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->summary, "Two risks");
  EXPECT_EQ(review->dropped, 2u) << "an unknown id counts every time";

  struct Row {
    std::string id, severity;
    bool can_trash;
    std::string why_not;
  };
  // Traced order: locked is the only high flag, because small's "High" is not recognised and, like
  // "nonsense", becomes info. tool is the only warn, then come the info flags, larger first: big
  // 1000, mid 100, kept 30, small 10.
  const std::vector<Row> expected = {
      {"locked", "high", false, "Protected: Inside a protected folder"},
      {"tool", "warn", false, "This one is not moved to the Trash by this app."},
      {"big", "info", true, ""},  // its later "high" repeat is skipped
      {"mid", "info", true, ""},
      {"kept", "info", false, "Dravelle will not clean this one."},
      {"small", "info", true, ""},  // capitalised severity became info
  };
  ASSERT_EQ(review->flags.size(), expected.size());
  // Each why-not follows from its item: a blocked reason gets the prefix "Protected: ", a
  // tool-command action is not moved, and an unselectable item without a reason is not cleaned.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const auto& f = review->flags[i];
    EXPECT_EQ(f.item_id, expected[i].id);
    EXPECT_EQ(f.severity, expected[i].severity);
    EXPECT_EQ(f.can_trash, expected[i].can_trash);
    EXPECT_EQ(f.why_not, expected[i].why_not);
    EXPECT_EQ(f.path, "~/" + expected[i].id);
  }
  // The kept flag keeps its note as well: locked was flagged with "keys".
  EXPECT_EQ(review->flags[0].note, "keys");
  EXPECT_EQ(flagged_ids(*review), (std::vector<std::string>{"locked", "tool", "big", "mid", "kept", "small"}));
}

TEST(ParseSecurity, ReadsTheAliasesAndReportIdOfTheSentReport) {
  const Report r = sample_report();
  // The shown ids stand behind the aliases in order. The alias ending in #1 reads as "gone", which
  // this report lacks and so is dropped, and the one ending in #2 reads as "big".
  const SentReport sent{"r7", {"gone", "big"}};
  const std::string flags = R"("flags":[)" + flag("hidden-folder|#1", "high") + "," + flag("hidden-folder|#2", "warn") + "]}";
  auto mine = parse_security(r, sent, R"({"report_id":"r7",)" + flags);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(flagged_ids(*mine), std::vector<std::string>{"big"});
  EXPECT_EQ(mine->dropped, 1u) << "the first alias names a folder this scan does not have";
  // A reply naming report r6 is refused both when sent was made as r7 and when sent has no id at
  // all.
  for (const SentReport& other : {sent, SentReport{}}) {
    auto stale = parse_security(r, other, R"({"report_id":"r6",)" + flags);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "This review was made for an older report. Build the report again and ask Claude again.");
  }
}

TEST(ParseSecurity, BoundsAndCuts) {
  Report r;
  std::string flags;
  // 250 scanned items and one warn flag per item, placed after a high flag for i0 that has a
  // 310-character note.
  for (int n = 0; n < 250; ++n) {
    r.items.push_back(item("i" + std::to_string(n), 1, "trash", true));
    flags += (n ? "," : "") + flag("i" + std::to_string(n), "warn");
  }
  std::string long_note(310, 'n');
  std::string summary;
  for (int n = 0; n < 601; ++n) summary += "\xE2\x82\xAC";  // three bytes each
  auto review = parse_security(r, SentReport{}, R"({"summary":")" + summary + R"(","flags":[)" + flag("i0", "high", long_note) +
                                      "," + flags + "]}");
  ASSERT_TRUE(review) << review.error();
  // Only the first 200 flags are read: the high i0 and the warn flags i0 to i198. The warn i0
  // repeats an id, which leaves 199. i0 keeps its high flag, so it sorts first with its note cut
  // to 300.
  EXPECT_EQ(review->flags.size(), 199u) << "the first 200 flags, one of them a repeat";
  EXPECT_EQ(review->flags[0].note.size(), 300u);
  // Each euro sign is three bytes, so 600 characters are 1,800 bytes: the summary is cut by
  // characters, not by bytes.
  EXPECT_EQ(review->summary, summary.substr(0, 1800));

  Report empty;
  // With an empty report all 200 flags that are read are dropped; the 50 past the limit are not
  // counted.
  auto none = parse_security(empty, SentReport{}, "{\"flags\":[" + flags + "]}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->flags.empty());
  EXPECT_EQ(none->dropped, 200u);
}

TEST(ParseSecurity, RefusesWhatIsNoReview) {
  const Report r = sample_report();
  const std::string no_review = "The reply did not contain a review.";
  const std::string wrong = "The reply was not in the expected review format.";
  // The first three cases have no object from a first "{" to a later "}", and the rest have one
  // that does not read as a review. In the last case the last "}" belongs to the prose, so the
  // text that is cut out is not valid JSON.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"no braces", "All good, nothing to flag.", no_review},
      {"only a list", R"(["big"])", no_review},
      {"closing brace first", "} then {", no_review},
      {"flag without id", R"({"flags":[{"severity":"high"}]})", wrong},
      {"number severity", R"({"flags":[{"item_id":"big","severity":3}]})", wrong},
      {"null summary", R"({"summary":null,"flags":[]})", wrong},
      {"flags not a list", R"({"flags":{"item_id":"big"}})", wrong},
      {"prose after holds a brace", R"({"flags":[]} see {this})", wrong},
  };
  for (const auto& [label, text, error] : cases) {
    SCOPED_TRACE(label);
    auto got = parse_security(r, SentReport{}, text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
  // An empty object is a review with no summary and no flags, so both keys are optional.
  auto bare = parse_security(r, SentReport{}, "{}");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->flags.empty());
}

TEST(SecurityTrashReview, ChecksTheTicksBeforeAnythingMoves) {
  const Report r = sample_report();
  // gone is flagged but not in the report, so the review rejects it instead of failing the tick
  // check.
  const std::vector<std::string> flagged = {"big", "mid", "tool", "locked", "kept", "gone"};
  std::vector<std::string> many;
  for (int n = 0; n < 101; ++n) many.push_back("x" + std::to_string(n));
  const std::string long_id(100, 'q');
  // The checks run in this order: something is ticked, at most 100 distinct ids, then every ticked
  // id is flagged. The first unflagged id is named in the message, cut to 80 characters.
  const std::vector<std::tuple<const char*, std::vector<std::string>, std::string>> errors = {
      {"nothing ticked", {}, "Tick at least one folder first."},
      {"101 distinct", many, "Too many folders at once (the limit is 100). Tick fewer."},
      {"not flagged", {"big", "small"}, "That folder was not in the security review (small). Run the review again."},
      {"long id cut to 80", {long_id},
       "That folder was not in the security review (" + std::string(80, 'q') + "). Run the review again."},
  };
  for (const auto& [label, ticked, error] : errors) {
    SCOPED_TRACE(label);
    auto got = security_trash_review(r, {}, flagged, ticked);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }

  // 100 distinct ids with a repeat pass the limit (then fail on the flag check).
  std::vector<std::string> hundred(many.begin(), many.begin() + 100);
  hundred.push_back("x0");
  auto at_limit = security_trash_review(r, {}, flagged, hundred);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), "That folder was not in the security review (x0). Run the review again.");

  // Seven ticks with big repeated give six entries in tick order, so the repeat is dropped, not
  // rejected. Only the selectable items with an action their rule moves (trash and trash-children
  // here) are proposed. tool's action is unknown to the plan, locked shows its blocked reason,
  // kept is unselectable and gone is not in the scan.
  auto review = security_trash_review(r, {}, flagged, {"big", "tool", "locked", "kept", "gone", "mid", "big"});
  ASSERT_TRUE(review) << review.error();
  ASSERT_EQ(review->entries.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"propose", ""},
      {"rejected", "Unknown action, ignored."},
      {"rejected", "Cannot be cleaned: Inside a protected folder"},
      {"rejected", "Cannot be cleaned: this item is guided or kept"},
      {"rejected", "This item is not in your scan, so it was ignored."},
      {"propose", ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(review->entries[i].item_id);
    EXPECT_EQ(review->entries[i].status, expected[i].first);
    EXPECT_EQ(review->entries[i].note, expected[i].second);
    EXPECT_EQ(review->entries[i].reason, "You ticked it in the security review.");
  }
  // propose_ids keeps the order of the ticks.
  EXPECT_EQ(review->propose_ids, (std::vector<std::string>{"big", "mid"}));
}

// A scanned developer's home with the built-in rules; the trash is a folder beside it.
struct Scanned {
  testkit::FixtureHome fixture;
  std::vector<Rule> rule_list;
  Report report;
  Options base;
  // It is declared after fixture, so fixture is already built when its outside path is read here.
  testkit::FakeTrasher trasher{fixture.outside() / "Trash"};
  std::atomic<bool> cancel{false};
  std::vector<ExecProgress> progress;

  // Failures are reported with EXPECT and leave rule_list or report empty. A later find then
  // returns null, and the test's ASSERT_NE stops it.
  Scanned() {
    fixture.developer();
    auto loaded = rules();
    EXPECT_TRUE(loaded) << loaded.error();
    if (loaded) rule_list = *loaded;
    auto scanned = scan_with(fixture.home(), rule_list, ScanOptions{testkit::kDeveloperProjects}, nullptr, cancel);
    EXPECT_TRUE(scanned) << scanned.error();
    if (scanned) report = *scanned;
    base.project_roots = testkit::kDeveloperProjects;
    base.max_bytes = kMaxBytes;
    base.max_items = kMaxItems;
  }
  // An item of the rule; with `whole`, one that its rule moves as one folder.
  const Item* find(const std::string& rule, bool selectable, bool whole = true) const {
    for (const auto& i : report.items)
      if (i.rule == rule && i.selectable == selectable && (!whole || i.action == "trash")) return &i;
    return nullptr;
  }
  Result<SecTrash> move(const std::vector<std::string>& flagged, const std::vector<std::string>& ticked,
                        bool confirmed = true) {
    // An empty SentReport, so ids are used as written; each progress report is kept so the tests
    // can check it.
    return security_trash(fixture.home(), rule_list, report, {}, flagged, ticked, confirmed, base, trasher,
                          [&](const ExecProgress& p) { progress.push_back(p); }, cancel);
  }
};

TEST(SecurityTrash, MovesAFlaggedFolderThatUndoPutsBack) {
  Scanned s;
  const Item* cache = s.find("user-caches", true);
  ASSERT_NE(cache, nullptr);
  const fs::path place = expand(cache->path, s.fixture.home());
  // A snapshot of the folder's tree, compared after the undo to show that every file came back.
  const auto before = testkit::tree_contents(place);

  auto moved = s.move({cache->id}, {cache->id});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->review.propose_ids, std::vector<std::string>{cache->id});
  ASSERT_EQ(moved->result.outcomes.size(), 1u);
  EXPECT_EQ(moved->result.outcomes[0].status, "moved");
  ASSERT_EQ(moved->result.journal.size(), 1u);
  EXPECT_FALSE(testkit::present(place));
  EXPECT_FALSE(s.progress.empty());

  testkit::FakeMover mover;
  // The undo reads from the same trash folder the fake trasher moved into and uses the journal
  // that the move returned.
  auto undone = undo_entries(s.fixture.home(), moved->result.journal, s.fixture.outside() / "Trash", mover);
  EXPECT_EQ(undone.restored, std::vector<std::string>{cache->path});
  EXPECT_EQ(testkit::tree_contents(place), before);
}

TEST(SecurityTrash, RefusesWithoutConfirmationAndMovesNothingUnselectable) {
  Scanned s;
  const Item* cache = s.find("user-caches", true);
  const Item* archive = s.find("xcode-archives", false);
  const Item* guided = s.find("coresimulator-devices", false, false);
  ASSERT_NE(cache, nullptr);
  ASSERT_NE(archive, nullptr);
  ASSERT_NE(guided, nullptr);

  // The ticks are valid here, so the refusal comes from the missing confirmation alone.
  auto unconfirmed = s.move({cache->id}, {cache->id}, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "Moving to the Trash needs your confirmation.");

  // archive is flagged but cache is not, so the whole move fails and the message names cache.
  auto unflagged = s.move({archive->id}, {archive->id, cache->id});
  ASSERT_FALSE(unflagged);
  EXPECT_EQ(unflagged.error(),
            "That folder was not in the security review (" + first_chars(cache->id, 80) + "). Run the review again.");

  // Both ticks are flagged but both items are unselectable, so nothing is proposed, the trasher is
  // never called and refused_all explains why.
  auto refused = s.move({archive->id, guided->id}, {archive->id, guided->id});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->result.refused_all,
            "None of the ticked folders can be moved. Protected folders are never touched.");
  EXPECT_TRUE(refused->result.outcomes.empty());
  EXPECT_TRUE(refused->result.journal.empty());
  EXPECT_EQ(refused->review.rejected, 2u);
  EXPECT_TRUE(s.trasher.calls.empty());
  // The cache is still in place after the unconfirmed and unflagged attempts.
  EXPECT_TRUE(testkit::present(expand(cache->path, s.fixture.home())));
  EXPECT_TRUE(testkit::present(expand(archive->path, s.fixture.home())));
}

TEST(SecurityTrash, TheCleanRunChecksAgainAtMoveTime) {
  Scanned s;
  const Item* cache = s.find("user-caches", true);
  ASSERT_NE(cache, nullptr);
  // Since the scan the folder was swapped for a link to the documents.
  const fs::path place = expand(cache->path, s.fixture.home());
  fs::create_directories(s.fixture / "Documents/keep");
  testkit::write_file(s.fixture / "Documents/keep/f", "precious");
  fs::remove_all(place);
  // The link sits at the folder's exact path, so the scanned item now leads to the documents.
  fs::create_directory_symlink(s.fixture / "Documents", place);

  auto moved = s.move({cache->id}, {cache->id});
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->result.outcomes.size(), 1u);
  // At most the link itself went; the documents stay where they are.
  for (const auto& e : moved->result.journal) EXPECT_TRUE(fs::is_symlink(e.trashed)) << e.trashed;
  // The file behind the link still holds its bytes, so nothing inside the linked folder was moved.
  EXPECT_EQ(testkit::read_file(s.fixture / "Documents/keep/f"), "precious");
}

}  // namespace
}  // namespace dravelle::ai
