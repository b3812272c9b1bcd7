/*
 * Checks plan reading and review against small hand-built scans. item and sample_report build the
 * Report, sent_to pairs it with its alias table under report id "r1", and line writes one plan
 * line as JSON text. The PlanEntries and PlanReportId tests run find_plan through its list, object
 * and slice fallbacks and its failures. The UnaliasPlan tests fix how hidden-folder aliases are
 * numbered and escaped. The ReviewPlan tests pass whole replies through review_plan and compare
 * each entry's id, status, risk, note and name, the proposed ids and byte totals, and the key
 * order of the JSON the review becomes.
 */
#include "ai_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace dravelle::ai {
namespace {

using nlohmann::json;

// Builds a scan item whose name and path come from its id, so tests can check that those fields
// were copied from the scan: id "npm|~/.npm" gives name "name of npm|~/.npm" and path
// "~/npm|~/.npm". When blocked is given, it becomes the reason shown for an unselectable item.
Item item(std::string id, std::string rule, std::uint64_t size, bool selectable,
          std::optional<std::string> blocked = std::nullopt) {
  Item i;
  i.id = id;
  i.rule = rule;
  i.name = "name of " + id;
  i.path = "~/" + id;
  i.size_bytes = size;
  i.action = "trash";
  i.selectable = selectable;
  i.blocked_reason = std::move(blocked);
  return i;
}

// A scan with a cache, an unknown large folder, a protected one, a guided one and a Unity library.
Report sample_report() {
  // Two items are not selectable: the archives carry a blocked reason and the simulators carry
  // none, and the review notes these two cases differently.
  Report r;
  r.items = {
      item("npm|~/.npm", "npm", 1000, true),
      item("unknown-large|~/Big", "unknown-large", 5000, true),
      item("xcode-archives|~/Archives", "xcode-archives", 700, false, "Inside a protected folder"),
      item("simulators|~/Sim", "simulators", 300, false),
      item("unity-project-library|~/Game/Library", "unity-project-library", 200, true),
  };
  return r;
}

// The report text of `r`, as a reply without a report id is read against it.
SentReport sent_to(const Report& r) { return SentReport{"r1", alias_table(r)}; }

// The id goes through json dump, so quotation marks and backslashes in it are escaped. action and
// extra are pasted in raw, so extra must begin with a comma to add fields, and action must need no
// escaping.
std::string line(const std::string& id, const std::string& action, const std::string& extra = "") {
  return R"({"item_id":)" + json(id).dump() + R"(,"action":")" + action + "\"" + extra + "}";
}

TEST(PlanEntries, FindsThePlanInEveryWrapping) {
  const std::string plan = "[" + line("a", "trash") + "," + line("b", "keep") + "]";
  const std::string object = R"({"schema":"other/9","items":)" + plan + "}";
  struct Case {
    const char* label;
    std::string text;
    std::size_t lines;
  };
  // Each wrapping must yield the same two lines, and the "other/9" schema tag shows the tag is not
  // checked. In the closing-brace case, the slice from the first "{" to the last "}" runs into
  // "(see {note}" and is not JSON, so the plan is found only through the list slice from "[" to
  // "]".
  const std::vector<Case> cases = {
      {"bare list", plan, 2},
      {"bare list with white space", "\u3000\n " + plan + "\n\t", 2},
      {"object under plan", R"({"plan":)" + plan + "}", 2},
      {"object under items, other schema tag", object, 2},
      {"object under entries", R"({"entries":)" + plan + R"(,"report_id":"r1"})", 2},
      {"prose around an object", "Here is your plan:\n" + object + "\nGood luck.", 2},
      {"fenced block", "Sure!\n```json\n" + object + "\n```\nAnything else?", 2},
      {"pasted chat answer with a list", "Claude said:\n> " + plan + "\nThanks", 2},
      {"closing prose holds a brace: list slice", "Plan: " + object + " (see {note}).", 2},
      {"empty list", "[]", 0},
      {"empty plan object", R"({"plan":[]})", 0},
      {"unknown keys of a line ignored", "[" + line("a", "trash", R"(,"x":1,"x":2)") + "]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = plan_entries(c.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), c.lines);
  }
  // All four string fields of a line must be copied as written.
  auto got = plan_entries(R"({"plan":[{"item_id":"x","action":"trash","reason":"r","risk":"low"}]})");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].item_id, "x");
  EXPECT_EQ((*got)[0].action, "trash");
  EXPECT_EQ((*got)[0].reason, "r");
  EXPECT_EQ((*got)[0].risk, "low");
}

TEST(PlanEntries, RefusesWhatIsNoPlan) {
  const std::string not_found = "Could not find a plan in that text. Ask Claude to reply with only the JSON plan.";
  const std::string good = line("a", "trash");
  // Every refusal gives the one not-found message, whatever failed: a second or repeated list key,
  // a missing or non-string field, one bad line among good ones, invalid UTF-8, or a slice that
  // takes in outside text such as "see [1]" or the " and " between two objects.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"prose only", "I could not decide, sorry."},
      {"plan and items together", R"({"plan":[],"items":[]})"},
      {"no list key", R"({"schema":"dravelle-plan/1"})"},
      {"plan key twice", R"({"plan":[],"plan":[]})"},
      {"line without action", R"([{"item_id":"a"}])"},
      {"line without item_id", R"([{"action":"trash"}])"},
      {"number id", R"([{"item_id":1,"action":"trash"}])"},
      {"null reason", "[" + line("a", "trash", R"(,"reason":null)") + "]"},
      {"list risk", "[" + line("a", "trash", R"(,"risk":["high"])") + "]"},
      {"one bad line spoils the list", "[" + good + R"(,{"item_id":"b","action":2}])"},
      {"text after the list holds a bracket", "[" + good + "] see [1]"},
      {"plan is an object", R"({"plan":{"item_id":"a","action":"trash"}})"},
      {"invalid UTF-8", std::string(R"([{"item_id":"a)") + '\xff' + R"(","action":"trash"}])"},
      {"two objects: the slice spans both", "{\"plan\":[" + good + "]} and {\"plan\":[]}"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    auto got = plan_entries(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), not_found);
  }
}

TEST(PlanEntries, SizeLimitCountsTheTrimmedText) {
  std::string body = "[" + line("a", "trash", ",\"reason\":\"");
  // The reason is padded so that the list, once closed by a quotation mark, a brace and a bracket
  // (the 3 bytes subtracted), is exactly kMaxPlanBytes long.
  std::string at_limit = body + std::string(kMaxPlanBytes - body.size() - 3, 'x') + "\"}]";
  ASSERT_EQ(at_limit.size(), kMaxPlanBytes);
  // White space around the text is trimmed before the size is weighed, so the padded list still
  // passes.
  EXPECT_TRUE(plan_entries("  \n" + at_limit + "\n  "));
  // One byte over is refused with the size message rather than the not-found one, even though the
  // added "x" also spoils the JSON.
  auto over = plan_entries(at_limit + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "That plan is too large to be real.");
}

TEST(PlanReportId, ReadsTheIdOfTheObjectThePlanStandsIn) {
  const std::string plan = R"({"report_id":"r17","plan":[)" + line("a", "trash") + "]}";
  const std::string note = "Note: I kept the folder you marked {important}.";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> id;
  };
  // Braces in the prose before or after, an unclosed brace, a lone quotation mark, or an object
  // without an id placed first must not hide the plan object's id. The hundred-thousand-brace
  // cases check that the bounded search still reaches it. A list plan takes its id from
  // reply_report_id, so the object beside it counts. A numeric id is no id, and a list of objects
  // without item_id and action is no plan, so it has no id.
  const std::vector<Case> cases = {
      {"prose around the object", "Plan: " + plan + " done", "r17"},
      {"a brace in the prose after", plan + "\n" + note, "r17"},
      {"a brace in the prose before", note + "\n" + plan, "r17"},
      {"braces before and after", "{Draft}\n" + plan + "\n" + note, "r17"},
      {"a fenced block among braced prose", note + "\n```json\n" + plan + "\n```\nSee {above}.", "r17"},
      {"an unclosed brace before", "Use { with care: " + plan, "r17"},
      {"a brace and a lone quotation mark before", R"(He wrote {"fine} and )" + plan, "r17"},
      {"an object without an id first", R"({"note":"n"} {x:1} )" + plan + " {}", "r17"},
      {"a list plan beside an object holding the id", "[" + line("a", "trash") + R"(] for {"report_id":"r17"})",
       "r17"},
      {"a hundred thousand braces before", std::string(100'000, '{') + plan, "r17"},
      {"a hundred thousand braces after", plan + std::string(100'000, '}'), "r17"},
      {"a number", R"({"report_id":17,"plan":[]})", std::nullopt},
      {"no id", R"({"plan":[]})", std::nullopt},
      {"no plan", R"([{"report_id":"r1"}, {"x":1}])", std::nullopt},
      {"no braces", "no braces", std::nullopt},
      {"braces the wrong way round", "} {", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(plan_report_id(c.text), c.id);
  }
}

TEST(UnaliasPlan, ReplacesExactAliasesWithEscapedIds) {
  Report r;
  // Makes twenty hidden folders, F1 to F20, then inserts the npm cache second. Aliases count only
  // hidden items, so #2 is F2 even though it sits third, and items[4] is F4, the fourth hidden
  // item.
  for (int k = 1; k <= 20; ++k) r.items.push_back(item("unknown-large|~/F" + std::to_string(k), "unknown-large", 1, true));
  r.items.insert(r.items.begin() + 1, item("npm|~/.npm", "npm", 1, true));
  r.items[4].id = R"(unknown-large|~/odd "quoted" \ name)";

  EXPECT_EQ(unalias_plan(alias_table(r), R"(["hidden-folder|#2", "hidden-folder|#20"])"),
            R"(["unknown-large|~/F2", "unknown-large|~/F20"])");
  // Not followed by a quotation mark, leading zero, out of range: untouched.
  for (std::string t : {"hidden-folder|#2 ", "\"hidden-folder|#02\"", "\"hidden-folder|#21\"", "\"hidden-folder|#0\"",
                        "\"hidden-folder|#99999999999999999999\"", "hidden-folder|#"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(unalias_plan(alias_table(r), t), t);
  }
  // The fourth hidden item's id holds a quotation mark and a backslash: still readable JSON.
  auto review = review_plan(r, sent_to(r), "[" + line("hidden-folder|#4", "trash") + "]");
  ASSERT_TRUE(review) << review.error();
  // The alias is replaced by the id escaped for JSON, so the reply still parses, and the proposal
  // carries the id exactly as the scan holds it.
  ASSERT_EQ(review->propose_ids.size(), 1u);
  EXPECT_EQ(review->propose_ids[0], r.items[4].id);
}

TEST(UnaliasPlan, NumbersUnityLibrariesAndUnknownFoldersInReportOrder) {
  const Report r = sample_report();
  // In sample_report the hidden kinds are the unknown folder and the Unity library, numbered in
  // report order, so #1 is ~/Big and #2 is the library. #3 is past the table's end, so it stays as
  // written and is rejected.
  auto review = review_plan(r, sent_to(r), "[" + line("hidden-folder|#2", "trash") + "," + line("hidden-folder|#1", "keep") +
                                    "," + line("hidden-folder|#3", "trash") + "]");
  ASSERT_TRUE(review) << review.error();
  ASSERT_EQ(review->entries.size(), 3u);
  EXPECT_EQ(review->entries[0].item_id, "unity-project-library|~/Game/Library");
  EXPECT_EQ(review->entries[1].item_id, "unknown-large|~/Big");
  // An alias of another report's third hidden folder names nothing here.
  EXPECT_EQ(review->entries[2].item_id, "hidden-folder|#3");
  EXPECT_EQ(review->entries[2].status, "rejected");
  // Only the library is proposed, because the line for ~/Big says keep.
  EXPECT_EQ(review->propose_ids, std::vector<std::string>{"unity-project-library|~/Game/Library"});
}

TEST(ReviewPlan, ReadsTheAliasesAndReportIdOfTheSentReport) {
  // The report text that was sent numbered a folder this scan no longer has.
  const Report r = sample_report();
  // The sent table differs from the scan, so alias #1 must resolve to ~/Gone and be rejected as
  // not in the scan, instead of falling through to the scan's own first hidden folder.
  const SentReport sent{"r7", {"unknown-large|~/Gone", "unity-project-library|~/Game/Library"}};
  struct Row {
    const char* label;
    SentReport sent;
    std::string reply;
    std::string error;  // or the first entry's id and status
    std::string id, status;
  };
  const std::string one = R"(,"plan":[)" + line("hidden-folder|#1", "trash") + "]}";
  // A reply carrying the sent report's id "r7" is reviewed. Any other id is refused with
  // kStalePlan, and so is any id at all when the SentReport is default-built with no id.
  const std::vector<Row> rows = {
      {"second alias of the sent text", sent, "[" + line("hidden-folder|#2", "trash") + "]", "",
       "unity-project-library|~/Game/Library", "propose"},
      {"first alias: a folder no longer scanned", sent, "[" + line("hidden-folder|#1", "trash") + "]", "",
       "unknown-large|~/Gone", "rejected"},
      {"the sent report's id", sent, R"({"report_id":"r7")" + one, "", "unknown-large|~/Gone", "rejected"},
      {"another report's id", sent, R"({"report_id":"r6")" + one, kStalePlan, "", ""},
      {"an id while no report was sent", SentReport{}, R"({"report_id":"r7")" + one, kStalePlan, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = review_plan(r, row.sent, row.reply);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->entries.size(), 1u);
    EXPECT_EQ(got->entries[0].item_id, row.id);
    EXPECT_EQ(got->entries[0].status, row.status);
  }
}

TEST(ReviewPlan, ReadsIdsAsTheRedactedTextsShowedThem) {
  // The home "/Users/devuser": its name is taken out of every id shown.
  Report r;
  r.items = {item("unity-project-library|~/devuser-game/Library", "unity-project-library", 300, true),
             item("npm|~/.npm", "npm", 200, true),
             // Two ids that read alike once redacted, one of them unchanged by it.
             item("cache|~/devuser-x", "cache", 100, true), item("cache|~/<user>-x", "cache", 90, true),
             // Two that invalid UTF-8, written as U+FFFD, makes alike.
             item("cache|~/y\xff", "cache", 80, true), item("cache|~/y\xfe", "cache", 70, true),
             item("cache|/Users/devuser/z", "cache", 60, true)};
  // The review reads ids through this table, which is built with the home folder. Both the
  // redacted form and the real form of an id therefore reach the same item.
  const SentReport sent = sent_table(r, "r1", "/Users/devuser");
  struct Row {
    const char* label;
    std::vector<std::string> ids;  // the plan's "trash" lines
    std::vector<std::pair<std::string, std::string>> entries;  // id and status of each entry
  };
  // A shown form that stands for two items is rejected with kUnclearName and kUnclearNote, yet the
  // real id of either item is still accepted. Naming one item by both of its forms yields a single
  // entry.
  const std::vector<Row> rows = {
      {"the shown id", {"unity-project-library|~/<user>-game/Library"},
       {{"unity-project-library|~/devuser-game/Library", "propose"}}},
      {"the real id", {"unity-project-library|~/devuser-game/Library"},
       {{"unity-project-library|~/devuser-game/Library", "propose"}}},
      {"both name one item once", {"unity-project-library|~/<user>-game/Library", "unity-project-library|~/devuser-game/Library"},
       {{"unity-project-library|~/devuser-game/Library", "propose"}}},
      {"an id redaction leaves alone", {"npm|~/.npm"}, {{"npm|~/.npm", "propose"}}},
      {"shown for two ids, one its own", {"cache|~/<user>-x"}, {{"cache|~/<user>-x", "rejected"}}},
      {"shown for two changed ids", {"cache|~/y\uFFFD"}, {{"cache|~/y\uFFFD", "rejected"}}},
      {"the home folder's path taken out", {"cache|~/z"}, {{"cache|/Users/devuser/z", "propose"}}},
      {"a real id behind a form two share", {"cache|~/devuser-x"}, {{"cache|~/devuser-x", "propose"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string plan = "[";
    // A comma is added only once the text holds more than the opening bracket.
    for (const auto& id : row.ids) plan += (plan.size() > 1 ? "," : "") + line(id, "trash");
    auto got = review_plan(r, sent, plan + "]");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->entries.size(), row.entries.size());
    for (std::size_t n = 0; n < row.entries.size(); ++n) {
      const auto& e = got->entries[n];
      EXPECT_EQ(std::make_pair(e.item_id, e.status), row.entries[n]);
      if (e.status == "rejected") {
        EXPECT_EQ(e.name, kUnclearName);
        EXPECT_EQ(e.note, kUnclearNote);
      }
    }
    // propose_ids must hold exactly one id for each proposed entry.
    EXPECT_EQ(got->propose_ids.size(), std::count_if(got->entries.begin(), got->entries.end(),
                                                     [](const ReviewEntry& e) { return e.status == "propose"; }));
  }
}

TEST(ReviewPlan, ChecksEveryLineAgainstTheScan) {
  const Report r = sample_report();
  const std::string long_id(250, 'z');
  // Ten lines make only eight entries. The second npm line (keep) and the second simulators line
  // (ask) name items already reviewed and add no entry, so an item's first line decides it.
  const std::string plan = "Here you go:\n```json\n{\"plan\":[" +
                           line("npm|~/.npm", "trash", R"(,"risk":"low","reason":"cache")") + "," +
                           line("unknown-large|~/Big", "trash", R"(,"risk":"High")") + "," +
                           line("xcode-archives|~/Archives", "trash") + "," + line("simulators|~/Sim", "trash") + "," +
                           line("npm|~/.npm", "keep") + "," + line(long_id, "trash") + "," +
                           line("unity-project-library|~/Game/Library", "Trash") + "," +
                           line("simulators|~/Sim", "ask") + "," + line("/Users/me/Documents", "trash") + "," +
                           line("~/.npm", "trash") + "]}\n```";
  auto review = review_plan(r, sent_to(r), plan);
  ASSERT_TRUE(review) << review.error();

  struct Row {
    std::string id, status, risk, note, name;
  };
  // Risk "High" and a missing risk both become medium. The unknown folder is proposed with a
  // warning note. Unselectable items are rejected with their blocked reason or a guided-or-kept
  // note. The 250-character id is cut to 200. "Trash" is not an action. A path, or a "~/" form
  // that matches no scan id, is reported as not in the scan.
  const std::vector<Row> expected = {
      {"npm|~/.npm", "propose", "low", "", "name of npm|~/.npm"},
      {"unknown-large|~/Big", "propose", "medium", "Dravelle does not know this folder. Check it before you approve.",
       "name of unknown-large|~/Big"},
      {"xcode-archives|~/Archives", "rejected", "medium", "Cannot be cleaned: Inside a protected folder",
       "name of xcode-archives|~/Archives"},
      {"simulators|~/Sim", "rejected", "medium", "Cannot be cleaned: this item is guided or kept",
       "name of simulators|~/Sim"},
      {std::string(200, 'z'), "rejected", "medium", "This item is not in your scan, so it was ignored.",
       "Not in this scan"},
      {"unity-project-library|~/Game/Library", "rejected", "medium", "Unknown action, ignored.",
       "name of unity-project-library|~/Game/Library"},
      {"/Users/me/Documents", "rejected", "medium", "This item is not in your scan, so it was ignored.",
       "Not in this scan"},
      {"~/.npm", "rejected", "medium", "This item is not in your scan, so it was ignored.", "Not in this scan"},
  };
  ASSERT_EQ(review->entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const auto& e = review->entries[i];
    EXPECT_EQ(e.item_id, expected[i].id);
    EXPECT_EQ(e.status, expected[i].status);
    EXPECT_EQ(e.risk, expected[i].risk);
    EXPECT_EQ(e.note, expected[i].note);
    EXPECT_EQ(e.name, expected[i].name);
    if (e.name == "Not in this scan") {
      EXPECT_EQ(e.path, "");
      EXPECT_EQ(e.size_bytes, 0u);
    }
  }
  EXPECT_EQ(review->entries[0].reason, "cache");
  EXPECT_EQ(review->propose_ids, (std::vector<std::string>{"npm|~/.npm", "unknown-large|~/Big"}));
  // The total is 1000 bytes of npm plus 5000 of ~/Big. The rejected count covers six lines and
  // leaves out the two repeats.
  EXPECT_EQ(review->propose_bytes, 6000u);
  EXPECT_EQ(review->rejected, 6u);

  // Keys in order, as the page reads them.
  const auto j = nlohmann::ordered_json(*review);
  std::vector<std::string> keys;
  // Keys must appear in the order of ReviewEntry's fields, and propose_ids must come before
  // propose_bytes in the dump.
  for (auto it = j["entries"][0].begin(); it != j["entries"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "action", "risk", "reason", "name", "path", "size_bytes",
                                            "status", "note"}));
  EXPECT_EQ(j.dump().find("\"propose_ids\"") < j.dump().find("\"propose_bytes\""), true);
}

TEST(ReviewPlan, LooksAtTheFirst500LinesAndCutsReasonsByCharacter) {
  Report r;
  std::string plan = "[";
  // Makes 600 one-byte items, each with a trash line. Only the first 500 lines are reviewed, which
  // gives 500 entries and 500 proposed bytes.
  for (int n = 0; n < 600; ++n) {
    r.items.push_back(item("i" + std::to_string(n), "npm", 1, true));
    if (n) plan += ",";
    plan += line("i" + std::to_string(n), "trash");
  }
  plan += "]";
  auto review = review_plan(r, sent_to(r), plan);
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->entries.size(), 500u);
  EXPECT_EQ(review->propose_bytes, 500u);

  // 301 two-byte characters keep 300; nothing is split inside a character.
  std::string reason;
  for (int n = 0; n < 301; ++n) reason += "\xC3\xA9";
  auto cut = review_plan(r, sent_to(r), "[" + line("i1", "keep", ",\"reason\":\"" + reason + "\"") + "]");
  ASSERT_TRUE(cut);
  // Each "\xC3\xA9" is one two-byte character, so a reason cut to 300 characters keeps 600 bytes.
  EXPECT_EQ(cut->entries[0].reason, reason.substr(0, 600));
  EXPECT_EQ(cut->entries[0].status, "keep");
}

TEST(ReviewPlan, EmptyPlanAndErrorsPassThrough) {
  const Report r = sample_report();
  // An empty plan is still a plan: no entries, zero totals and no error.
  auto empty = review_plan(r, sent_to(r), R"({"plan": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->propose_bytes, 0u);
  EXPECT_EQ(empty->rejected, 0u);
  // The limit holds after the aliases are undone: 100 short aliases of one long id are too much.
  Report long_ids;
  // A 5000-byte id sits behind alias #1 and is cited on 100 lines. The reply stays under 5000
  // bytes, but unaliased it holds more than 500,000.
  long_ids.items.push_back(item("unknown-large|~/" + std::string(5000, 'd'), "unknown-large", 1, true));
  std::string many = "  [";
  for (int n = 0; n < 100; ++n) many += (n ? "," : "") + line("hidden-folder|#1", "keep");
  many += "]  ";
  ASSERT_LT(many.size(), 5000u);
  auto too_large = review_plan(long_ids, sent_to(long_ids), many);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "That plan is too large to be real.");
  EXPECT_GT(unalias_plan(alias_table(long_ids), many).size(), kMaxPlanBytes);

  // Text with no plan passes find_plan's error through unchanged.
  auto bad = review_plan(r, sent_to(r), "nothing here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Could not find a plan in that text. Ask Claude to reply with only the JSON plan.");
}

}  // namespace
}  // namespace dravelle::ai
