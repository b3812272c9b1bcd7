/*
 * Checks the prompt texts built from a scan report with GoogleTest: how the report text is
 * wrapped, the hand-off text, the one-item explain prompt, the compact item list with its
 * 4,000-character limit, and counting by Unicode scalars. Items come from item(), which puts the
 * absolute test home into each note, so a "~" in the output shows that redaction ran. lines_of
 * splits on every line feed and keeps the piece after the last one. A prompt that ends in a line
 * feed therefore gives an empty last line, and the expected line counts below include it.
 */
#include "ai_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai_report.h"

namespace dravelle {
namespace {

namespace fs = std::filesystem;

// An absolute home used as the redaction target; any prompt that still holds this text was not
// redacted.
const fs::path kHome = "/Users/tester";

// Builds a selectable, rule-known item aged 12 days whose name and path are derived from the id;
// its note embeds kHome so tests can expect "~/Library/Caches" in its place.
Item item(std::string id, std::uint64_t size, std::string rule = "user-caches") {
  Item it;
  it.id = std::move(id);
  it.rule = std::move(rule);
  it.name = "Name " + it.id;
  it.path = "~/Library/Caches/" + it.id;
  it.size_bytes = size;
  it.age_days = 12;
  it.verdict = "review";
  it.explain = "Cache kept in " + kHome.string() + "/Library/Caches";
  it.regen_cost = "Rebuilt on next launch";
  it.selectable = true;
  return it;
}

// Always adds the rest after the last line feed, so "a\n" gives {"a", ""}.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0, j;
  while ((j = s.find('\n', i)) != std::string::npos) out.push_back(s.substr(i, j - i)), i = j + 1;
  out.push_back(s.substr(i));
  return out;
}

std::size_t count_of(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

TEST(ReportPrompts, WrapTheReportTextUnchanged) {
  const std::string report = "{\n  \"schema\": \"dravelle-report/1\"\n}";
  // Instructions are whole lines joined by single line feeds, none after the last.
  EXPECT_EQ(count_of(ai::kPlanInstructions, '\n'), 4u);
  EXPECT_EQ(count_of(ai::kSecurityInstructions, '\n'), 2u);
  for (auto one_line : {ai::kChatPreamble, ai::kWhyInstructions, ai::kExplainInstructions})
    EXPECT_EQ(count_of(one_line, '\n'), 0u) << one_line;

  // The report follows a blank line and the separator on its own line, and gets one closing line
  // feed whatever its content.
  const std::string tail = "\n\n--- REPORT ---\n" + report + "\n";
  EXPECT_EQ(ai::export_prompt(report), std::string(ai::kPlanInstructions) + tail);
  EXPECT_EQ(ai::why_prompt(report), std::string(ai::kWhyInstructions) + tail);
  EXPECT_EQ(ai::security_prompt(report), std::string(ai::kSecurityInstructions) + tail);
  // The outside-chat prompt is the preamble and a blank line placed before the whole cleanup-plan
  // prompt.
  EXPECT_EQ(ai::web_prompt(report), std::string(ai::kChatPreamble) + "\n\n" + ai::export_prompt(report));

  EXPECT_TRUE(ai::kPlanInstructions.starts_with("You are helping a developer free disk space on their Mac"));
  EXPECT_TRUE(ai::kPlanInstructions.ends_with("with keep or ask where you would not delete it."));
  EXPECT_NE(ai::kPlanInstructions.find(R"({"schema":"dravelle-plan/1","report_id":"<copy report_id from the report>")"),
            std::string_view::npos);
  EXPECT_TRUE(ai::kSecurityInstructions.ends_with(R"("severity":"info|warn|high","note":"one short sentence"}]})"));
}

TEST(FilePrompt, NamesTheFolderForBothFilesThenThePrompt) {
  const std::string text = ai::file_prompt("~/Dravelle-AI-Handoff", "PROMPT\n");
  EXPECT_EQ(text,
            "I use Dravelle, a Mac disk cleaner. If you can read and write files on my Mac: read "
            "~/Dravelle-AI-Handoff/prompt.txt (it explains everything), then save your answer ONLY as "
            "~/Dravelle-AI-Handoff/plan.json. Do not touch any other file. Dravelle is open and will pick the plan up "
            "by itself; I approve every item there.\n\nIf you cannot read my files, use the text below instead and "
            "reply with only the JSON, then I will paste it back.\n\nPROMPT\n");
}

TEST(ExplainPrompt, ShowsOneItemRedactedAndHidesNamesUnderFolderPrivacy) {
  Report r;
  r.items = {item("cache-a", 5000), item("unknown-large|~/.ollama/models", 7000, "unknown-large"),
             item("unity-project-library|~/P/Library", 9000, "unity-project-library")};
  r.items[1].name = "Large folder: models";
  r.items[1].path = "~/.ollama/models";

  // cache-a has neither the unknown rule nor the library id prefix, so hiding leaves it fully
  // shown; only the home in its note becomes "~".
  auto shown = ai::explain_prompt(r, "cache-a", true, kHome);
  ASSERT_TRUE(shown) << shown.error();
  // Instructions, a blank line, then seven labelled lines and a final line feed; the size here is
  // in raw bytes, unlike the compact list.
  EXPECT_EQ(*shown, std::string(ai::kExplainInstructions) +
                        "\n\nFolder name: Name cache-a\n"
                        "Location: ~/Library/Caches/cache-a\n"
                        "Size: 5000 bytes\n"
                        "Last changed: 12 days ago\n"
                        "Dravelle's note: Cache kept in ~/Library/Caches\n"
                        "If removed: Rebuilt on next launch\n"
                        "Known to a rule: true\n");

  struct Row {
    const char* id;
    bool hide;
    const char* name_line;
    const char* path_line;
    const char* rule_line;
  };
  // The unknown-rule item is hidden only when the setting is on; the library item is hidden too,
  // yet it still counts as known to a rule because its rule is not the unknown one.
  const Row rows[] = {
      {"unknown-large|~/.ollama/models", true, "Folder name: a large folder (name hidden by privacy setting)",
       "Location: (hidden)", "Known to a rule: false"},
      {"unknown-large|~/.ollama/models", false, "Folder name: Large folder: models", "Location: ~/.ollama/models",
       "Known to a rule: false"},
      {"unity-project-library|~/P/Library", true, "Folder name: a large folder (name hidden by privacy setting)",
       "Location: (hidden)", "Known to a rule: true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + (row.hide ? " hidden" : " shown"));
    auto p = ai::explain_prompt(r, row.id, row.hide, kHome);
    ASSERT_TRUE(p) << p.error();
    auto lines = lines_of(*p);
    // Instructions, blank line, seven field lines and the empty piece after the last line feed.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[2], row.name_line);
    EXPECT_EQ(lines[3], row.path_line);
    EXPECT_EQ(lines[4].rfind("Size: ", 0), 0u);  // size, age, note and if-removed stay
    EXPECT_EQ(lines[6], "Dravelle's note: Cache kept in ~/Library/Caches");
    EXPECT_EQ(lines[8], row.rule_line);
    EXPECT_EQ(p->find(row.id), std::string::npos) << "the id itself is never sent";
  }

  // Lookup is by exact id: a prefix, a trailing space, a different case or an empty id all miss.
  for (std::string missing : {"cache", "cache-a ", "CACHE-A", ""}) {
    SCOPED_TRACE(missing);
    auto p = ai::explain_prompt(r, missing, false, kHome);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "That item is not in the current scan.");
  }
}

TEST(VantrelPrompt, SizeTexts) {
  // Below 10^9 bytes the MB count is cut, not rounded, and never falls under 1: 0 and 1,500,000
  // both read "1 MB", and 999,999,999 reads "999 MB". From 10^9 up, GB shows one decimal;
  // 1,250,000,000 reads "1.2 GB" while 1,350,000,000 reads "1.4 GB".
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "1 MB"},           {1'500'000, "1 MB"},          {999'999'999, "999 MB"},     {1'000'000, "1 MB"},
      {1'000'000'000, "1.0 GB"}, {1'250'000'000, "1.2 GB"}, {1'350'000'000, "1.4 GB"}, {1'049'999'999, "1.0 GB"},
      {123'456'789'012, "123.5 GB"}};
  for (auto [bytes, text] : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(ai::size_text(bytes), text);
  }
}

TEST(VantrelPrompt, ListsItemsLargestFirstWithAliasesInReportOrder) {
  Report r;
  Item blocked = item("kept", 3'000'000'000);
  blocked.selectable = false;
  blocked.verdict = "keep";
  blocked.age_days = 400;
  r.items = {item("unknown-large|~/one", 2'000'000, "unknown-large"), blocked, item("small", 2'000'000),
             item("unity-project-library|~/P/Library", 5'000'000, "unity-project-library")};

  auto p = ai::vantrel_prompt("plan", r, std::nullopt, true, kHome);
  ASSERT_TRUE(p) << p.error();
  auto lines = lines_of(*p);
  // Header, blank line, heading, four item lines and the empty tail; there is no more-line because
  // every item fits.
  ASSERT_EQ(lines.size(), 8u) << *p;
  EXPECT_TRUE(lines[0].starts_with("Dravelle (a Mac disk cleaner) asks for a cleanup plan."));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "--- ITEMS, largest first ---");
  // Each line holds id, name, size, age in days with "d", verdict, and clean:yes or clean:no taken
  // from selectable.
  EXPECT_EQ(lines[3], "kept | Name kept | 3.0 GB | 400d | keep | clean:no");
  // Aliases count in report order, the list is in size order; equal sizes keep report order.
  EXPECT_EQ(lines[4], "hidden-folder|#2 | Large folder 2 | 5 MB | 12d | review | clean:yes");
  EXPECT_EQ(lines[5], "hidden-folder|#1 | Large folder 1 | 2 MB | 12d | review | clean:yes");
  EXPECT_EQ(lines[6], "small | Name small | 2 MB | 12d | review | clean:yes");
  EXPECT_EQ(lines[7], "");

  // Without hiding, the real id and name are sent and no alias or placeholder text appears.
  auto plain = ai::vantrel_prompt("why", r, std::nullopt, false, kHome);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("unknown-large|~/one | Name unknown-large|~/one | 2 MB"), std::string::npos);
  EXPECT_EQ(plain->find("hidden"), std::string::npos);
  EXPECT_TRUE(plain->starts_with("A developer asks: why is my Mac's disk full? Below are the largest items"));

  auto security = ai::vantrel_prompt("security", Report{}, std::nullopt, false, kHome);
  ASSERT_TRUE(security);
  EXPECT_TRUE(security->starts_with("Review this read-only list from Dravelle for risk"));
  // An empty report still ends with the heading line.
  EXPECT_TRUE(security->ends_with("}]}.\n\n--- ITEMS, largest first ---\n")) << "no items, no more-line";
}

TEST(ItemPrompts, RedactTheItemsTextsButNotTheirOwnWording) {
  // A user named like a word of the prompt: only the item's own texts change.
  struct Row {
    const char* label;
    std::string user;
    std::string kind;
    std::string kept;
  };
  // Each user name is also a word of the prompt's own text and has at least five characters, so
  // redaction replaces it; the row's fixed wording must survive while the item's name reads
  // "<user> data".
  const Row rows[] = {
      {"explain: the rule answer", "false", "explain", "\nKnown to a rule: false\n"},
      {"explain: the instructions", "developer", "explain", std::string(ai::kExplainInstructions)},
      {"compact list: the clean mark", "clean", "why", " | 12d | review | clean:yes\n"},
      {"compact list: its header", "Dravelle", "plan", "Dravelle (a Mac disk cleaner) asks for a cleanup plan."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A home outside /Users: its last part is still replaced by "<user>".
    const fs::path home = "/home/" + row.user;
    Report r;
    r.items = {item("unknown-large|~/.cache/big", 9000, "unknown-large")};
    r.items[0].name = row.user + " data";
    auto p = ai::vantrel_prompt(row.kind, r, std::string(r.items[0].id), false, home);
    ASSERT_TRUE(p) << p.error();
    EXPECT_NE(p->find(row.kept), std::string::npos) << *p;
    EXPECT_NE(p->find("<user> data"), std::string::npos) << *p;
  }
}

TEST(VantrelPrompt, StopsBelowTheLimitAndCountsTheRest) {
  Report r;
  // The home folder in the names is sent as "~": the weighing counts the redacted text.
  for (int i = 0; i < 300; ++i) {
    Item it = item("item-" + std::to_string(i), 2'000'000 + static_cast<std::uint64_t>(300 - i));
    it.name = kHome.string() + "/n" + std::to_string(i);
    r.items.push_back(it);
  }
  auto p = ai::vantrel_prompt("why", r, std::nullopt, false, kHome);
  ASSERT_TRUE(p) << p.error();
  EXPECT_LE(ai::char_count(*p), 4000u);
  EXPECT_EQ(p->find(kHome.string()), std::string::npos);
  auto lines = lines_of(*p);
  ASSERT_GE(lines.size(), 6u);
  const std::string& more = lines[lines.size() - 2];
  const std::size_t listed = lines.size() - 3 - 2;  // header, blank, heading; more-line and the empty tail
  // The more-line counts every item that was left out: 300 minus the number listed.
  EXPECT_EQ(more, "(" + std::to_string(300 - listed) + " more, smaller items are not shown.)");
  EXPECT_EQ(lines[3].substr(0, 8), "item-0 |");
  // The list stops at the first line that would reach 3,940 characters with the
  // text so far (redacted) and the line as built.
  const std::string listed_text = p->substr(0, p->size() - more.size() - 1);
  // The first left-out item's line as built, so it still holds the unredacted home.
  const std::string next_line = "item-" + std::to_string(listed) + " | " + kHome.string() + "/n" + std::to_string(listed) +
                                " | 2 MB | 12d | review | clean:yes";
  EXPECT_LT(ai::char_count(listed_text), 3940u);
  EXPECT_GE(ai::char_count(listed_text) + ai::char_count(next_line), 3940u);
}

TEST(VantrelPrompt, ExplainIsCutAndFailuresAreNamed) {
  Report r;
  r.items = {item("a", 1)};
  // 5,000 ASCII characters and then a two-byte character, so the full explain prompt runs far past
  // 4,000 characters.
  r.items[0].explain = std::string(5000, 'x') + "é";
  auto p = ai::vantrel_prompt("explain", r, std::string("a"), false, kHome);
  ASSERT_TRUE(p) << p.error();
  // Exactly 4,000 characters and a prefix of the whole explain prompt: the compact explain prompt
  // is a cut of that text, not a different wording.
  EXPECT_EQ(ai::char_count(*p), 4000u);
  auto whole = ai::explain_prompt(r, "a", false, kHome);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with(*p));

  struct Row {
    const char* kind;
    std::optional<std::string> id;
    const char* error;
  };
  // Kinds are matched exactly and by case; an unknown kind fails even when an item is given, and
  // explain without an item has its own error.
  const Row rows[] = {{"explain", std::nullopt, "Choose an item first."},
                      {"explain", "gone", "That item is not in the current scan."},
                      {"Why", std::nullopt, "Unknown question."},
                      {"PLAN", std::nullopt, "Unknown question."},
                      {"", "a", "Unknown question."}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    auto f = ai::vantrel_prompt(row.kind, r, row.id, false, kHome);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), row.error);
  }
}

TEST(Chars, CountAndCutByUnicodeScalars) {
  // One-, two-, three- and four-byte UTF-8 sequences each count as one character.
  EXPECT_EQ(ai::char_count("aé€😀"), 4u);
  EXPECT_EQ(ai::first_chars("aé€😀b", 3), "aé€");
  // An n past the end returns the whole text; an n of 0 returns an empty string even before a
  // multibyte character.
  EXPECT_EQ(ai::first_chars("ab", 5), "ab");
  EXPECT_EQ(ai::first_chars("😀", 0), "");
}

}  // namespace
}  // namespace dravelle
