/*
 * Exercises the ai_prepare and ai_compose commands through a Harness that calls commands by name
 * and exposes the shared locks and the emitted events. Each test builds a Desk: a developer home
 * whose settings hold the project roots and a privacy mode. ai_prepare scans and stores a report
 * id, the report JSON text and the last report, and ai_compose builds prompts from what was
 * stored. The tests cover the busy guard and cancellation, poisoned locks, argument checks, and
 * privacy aliasing that changes only the sent text while the stored report keeps the real ids.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "ai_prompt.h"
#include "cmd_ai.h"
#include "env.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;

// Error texts compared exactly against Harness::error_of, so a change in a command's wording must
// be made here too.
const std::string kBusy = "Another scan or clean is already running.";
const std::string kPoisoned = "poisoned lock: another task failed inside";
const std::string kBuildFirst = "Build the report first.";

// A developer's home with the Unity projects folder chosen, so the report has a Unity library.
struct Desk : testing::Desk {
  Desk() {
    fixture.developer();
    set_privacy("standard");
  }
  // Rewrites the whole settings record each time, so changing only the privacy also puts the
  // developer project roots back; an ASSERT failing here returns from this method only, not from
  // the test.
  void set_privacy(const std::string& mode) {
    auto s = store::load_settings(data_dir());
    s.project_roots = testkit::kDeveloperProjects;
    s.privacy = mode;
    ASSERT_TRUE(store::save_settings(data_dir(), s));
  }
  // A folder whose one file takes `bytes` on disk (allocated, not written).
  fs::path big_folder(const fs::path& rel, std::uint64_t bytes) {
    const fs::path dir = fixture / rel;
    fs::create_directories(dir);
    int fd = ::open((dir / "blob").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // posix_fallocate reserves the blocks without writing data, so the folder's size on disk
    // reaches `bytes` at once; it returns 0 on success, not -1 with errno.
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(bytes)), 0);
    ::close(fd);
    return dir;
  }
};

// Turns an answer into a plain string result: a command error passes through as its text and a
// non-string answer becomes an error naming its dump, so tests can compare `.error()` directly.
Result<std::string> compose_call(Harness& h, const json& args) {
  auto a = h.call("ai_compose", args);
  if (!a) return fail(a.error());
  if (!a->is_string()) return fail("not a string: " + a->dump());
  return a->get<std::string>();
}

TEST(AiPrepare, ScansAddsLargeUnknownFoldersAndStoresTheAiReport) {
  Desk d;
  // 500 MiB exactly: the smallest folder that counts.
  d.big_folder("Library/Application Support/BigTool", 524'288'000);
  Harness h;
  // Stale flags and an older sent report "r1" are seeded so the test can see the preparation
  // replace both.
  ASSERT_TRUE(h.shared.flagged_ids.set({"old|flag"}));
  ASSERT_TRUE(h.shared.ai_sent.set(AiSent{ai::SentReport{"r1", {}, {}}, std::nullopt}));

  auto a = h.call("ai_prepare");
  ASSERT_TRUE(a) << a.error();
  std::vector<std::string> keys;
  for (auto it = a->begin(); it != a->end(); ++it) keys.push_back(it.key());
  // The key order is checked too, which relies on the answer being an ordered JSON object.
  EXPECT_EQ(keys, (std::vector<std::string>{"report", "prompt", "claude_prompt", "report_json", "unknown_found", "privacy"}));
  EXPECT_EQ((*a)["privacy"], "standard");
  EXPECT_EQ((*a)["unknown_found"], 1);

  const auto& items = (*a)["report"]["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["id"], "unknown-large|~/Library/Application Support/BigTool") << "largest first";
  EXPECT_EQ(items[0]["selectable"], true);
  // Non-strict comparison: the whole list must be sorted by size from largest to smallest, with
  // ties allowed.
  for (std::size_t i = 1; i < items.size(); ++i)
    EXPECT_GE(items[i - 1]["size_bytes"].get<std::uint64_t>(), items[i]["size_bytes"].get<std::uint64_t>());

  // Stored: the id, the text, the report; the old flags are gone.
  const std::string id = h.shared.ai_sent.get().value().table.report_id;
  EXPECT_TRUE(std::regex_match(id, std::regex("r[0-9]{13,}"))) << id;
  const std::string text = (*a)["report_json"];
  EXPECT_EQ(h.shared.report_json.get().value(), text);
  const json doc = json::parse(text);
  EXPECT_EQ(doc["report_id"], id);
  EXPECT_EQ(doc["items"].size(), items.size());
  EXPECT_TRUE(doc["disk_total_bytes"].is_number()) << "df stand-in answers";
  EXPECT_EQ(text.find(d.fixture.home().string()), std::string::npos) << "the home folder is redacted";
  // Converted to ordered_json so that it compares with the answer's report in the same key order.
  EXPECT_EQ(nlohmann::ordered_json(h.shared.last_report.get().value().value()), (*a)["report"]);
  EXPECT_TRUE(h.shared.flagged_ids.get().value().empty());
  EXPECT_FALSE(h.shared.busy.get().value());
  // Both prompts must be exactly what the ai helpers make of the stored text, not of some other
  // rendering of it.
  EXPECT_EQ((*a)["prompt"], ai::export_prompt(text));
  EXPECT_EQ((*a)["claude_prompt"], ai::web_prompt(text));

  // It counts as a scan: snapshot, status file and progress events.
  EXPECT_TRUE(fs::exists(data_dir() / "last-scan.json"));
  EXPECT_TRUE(fs::exists(d.fixture / "Dravelle-AI-Handoff/dravelle-status.json"));
  auto names = h.events.names();
  EXPECT_FALSE(names.empty());
  // Only scan-progress events may appear, so the preparation emits nothing of its own beyond the
  // scan's progress.
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "scan-progress"; }));

  // The clean run takes the found folder only with an explicit yes for it.
  const std::string unknown = items[0]["id"];
  // Dry runs move nothing, so both passes can use the same item: the id alone in `ids` is refused,
  // and the same id also in explicitYes becomes would-move.
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "explicit yes" : "no explicit yes");
    json args = {{"ids", {unknown}}, {"dryRun", true}, {"explicitYes", yes ? json::array({unknown}) : json::array()},
                 {"confirmLarge", false}};
    auto ran = h.call("clean", args);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ((*ran)["result"]["outcomes"].size(), 1u);
    EXPECT_EQ((*ran)["result"]["outcomes"][0]["status"], yes ? "would-move" : "refused");
  }

  // Under folder privacy the unknown folder and the Unity library get aliases in report order.
  d.set_privacy("folders");
  // A second preparation is needed: the stored report_json from the first one keeps the real
  // names.
  auto hidden = h.call("ai_prepare");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ((*hidden)["privacy"], "folders");
  const std::string hidden_text = (*hidden)["report_json"];
  EXPECT_EQ(hidden_text.find("BigTool"), std::string::npos);
  EXPECT_EQ(hidden_text.find("Racer"), std::string::npos);
  const json hdoc = json::parse(hidden_text);
  std::vector<std::string> aliased;
  for (const auto& it : hdoc["items"])
    if (it["id"].get<std::string>().starts_with("hidden-folder|")) aliased.push_back(it["id"]);
  // Exactly two aliases, numbered in report order; the unknown folder is the largest, so it is
  // first and gets #1.
  EXPECT_EQ(aliased, (std::vector<std::string>{"hidden-folder|#1", "hidden-folder|#2"}));
  EXPECT_EQ(hdoc["items"][0]["id"], "hidden-folder|#1");
  // The stored report keeps the real ids: replies are unaliased against it.
  EXPECT_EQ(h.shared.last_report.get().value()->items[0].id, "unknown-large|~/Library/Application Support/BigTool");
}

TEST(AiPrepare, BusyAndCancelLeaveThePreviousReportInPlace) {
  Desk d;
  Harness h;
  auto first = h.call("ai_prepare");
  ASSERT_TRUE(first) << first.error();
  const std::string id = h.shared.ai_sent.get().value().table.report_id;
  const std::string text = h.shared.report_json.get().value();
  // Flags set after the first preparation, to show that a cancelled run leaves them unchanged.
  ASSERT_TRUE(h.shared.flagged_ids.set({"x|flag"}));

  // Pauses the event sink at the next scan-progress, so the started ai_prepare stops mid-scan
  // while it holds the busy guard.
  auto gate = h.events.hold_at("scan-progress");
  auto running = h.start("ai_prepare");
  ASSERT_TRUE(gate->wait_reached());
  // ai_prepare and scan_disk take the same guard, so both are refused while the held run is inside
  // it.
  EXPECT_EQ(Harness::error_of(h.call("ai_prepare")), kBusy);
  EXPECT_EQ(Harness::error_of(h.call("scan_disk")), kBusy);
  // Composing takes no guard and sees the previous preparation.
  EXPECT_EQ(compose_call(h, {{"kind", "plan"}}).value(), (*first)["prompt"]);
  // Cancel is set before the gate opens, so the scan finds the flag set as soon as it resumes.
  ASSERT_TRUE(h.call("cancel_op"));
  gate->open();
  auto a = running->wait();
  EXPECT_EQ(Harness::error_of(a), "cancelled");
  // A cancelled preparation writes none of the four stored values: id, text, report and flags all
  // stay as the first run left them.
  EXPECT_EQ(h.shared.ai_sent.get().value().table.report_id, id);
  EXPECT_EQ(h.shared.report_json.get().value(), text);
  EXPECT_EQ(nlohmann::ordered_json(h.shared.last_report.get().value().value()), (*first)["report"]);
  EXPECT_EQ(h.shared.flagged_ids.get().value(), std::vector<std::string>{"x|flag"});
  EXPECT_FALSE(h.shared.busy.get().value());
}

TEST(AiPrepare, PoisonedLocksAnswerTheLockTextAndFlagsLockIsSkipped) {
  struct Row {
    const char* lock;
    bool id_stored;
    bool text_stored;
  };
  // Each row poisons one lock and says which values are still stored. With ai_sent poisoned
  // nothing is stored, with report_json poisoned the id is stored, and with last_report poisoned
  // the id and the text are stored. So writes go in that order, and earlier writes stay when a
  // later one fails.
  const Row rows[] = {{"ai_sent", false, false}, {"report_json", true, false}, {"last_report", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lock);
    Desk d;
    Harness h;
    std::string lock = row.lock;
    if (lock == "ai_sent") h.shared.ai_sent.poison();
    if (lock == "report_json") h.shared.report_json.poison();
    if (lock == "last_report") h.shared.last_report.poison();
    // The flags lock is poisoned in every row, yet the error still comes from the other lock.
    h.shared.flagged_ids.poison();
    auto a = h.call("ai_prepare");
    EXPECT_EQ(Harness::error_of(a), kPoisoned);
    // The poisoned lock itself is not read back, because reading it would only give the poison
    // error.
    if (lock != "ai_sent") EXPECT_EQ(!h.shared.ai_sent.get().value().table.report_id.empty(), row.id_stored);
    if (lock != "report_json") EXPECT_EQ(!h.shared.report_json.get().value().empty(), row.text_stored);
    EXPECT_FALSE(h.shared.busy.get().value());
  }
  // Only the flags lock poisoned: the preparation goes on.
  Desk d;
  Harness h;
  h.shared.flagged_ids.poison();
  auto a = h.call("ai_prepare");
  // A poisoned flags lock alone does not stop the preparation.
  EXPECT_TRUE(a) << a.error();
}

TEST(AiCompose, NeedsAReportAndAPreparationExceptForExplain) {
  Desk d;
  Harness h;
  // With no scan yet, every kind fails with kBuildFirst for every transport, "explain" and an
  // unknown kind included, so the report check comes before the kind is checked.
  for (std::string kind : {"why", "plan", "security", "explain", "nonsense"})
    for (json transport : {json(nullptr), json("vantrel"), json("cli")}) {
      SCOPED_TRACE(kind + " " + transport.dump());
      EXPECT_EQ(compose_call(h, {{"kind", kind}, {"transport", transport}, {"itemId", "x"}}).error(), kBuildFirst);
    }

  // After a plain scan only "explain" works.
  auto scan = h.call("scan_disk");
  ASSERT_TRUE(scan) << scan.error();
  const std::string item_id = (*scan)["items"][0]["id"];
  // "Why" also answers kBuildFirst rather than "Unknown question.", so the preparation check comes
  // before the kind name is matched.
  for (std::string kind : {"why", "plan", "security", "Why"})
    EXPECT_EQ(compose_call(h, {{"kind", kind}}).error(), kBuildFirst) << kind;
  // "explain" needs only the scanned report, not a preparation, and its text still has the home
  // path redacted.
  auto explain = compose_call(h, {{"kind", "explain"}, {"itemId", item_id}});
  ASSERT_TRUE(explain) << explain.error();
  EXPECT_TRUE(explain->starts_with(std::string(ai::kExplainInstructions)));
  EXPECT_EQ(explain->find(d.fixture.home().string()), std::string::npos);
}

TEST(AiCompose, PicksThePromptByKindAndTransport) {
  Desk d;
  Harness h;
  auto prep = h.call("ai_prepare");
  ASSERT_TRUE(prep) << prep.error();
  const std::string text = (*prep)["report_json"];
  const std::string item_id = (*prep)["report"]["items"][0]["id"];

  struct Row {
    json args;
    // `whole` means an exact match; otherwise only the opening of the text is checked.
    std::string expected_start;  // the whole text when `whole`
    bool whole;
  };
  const std::vector<Row> rows = {
      {{{"kind", "plan"}, {"transport", "cli"}}, (*prep)["prompt"], true},
      {{{"kind", "plan"}}, (*prep)["prompt"], true},
      {{{"kind", "why"}, {"transport", nullptr}}, ai::why_prompt(text), true},
      {{{"kind", "security"}, {"transport", "api"}}, ai::security_prompt(text), true},
      {{{"kind", "why"}, {"transport", "vantrel"}}, "A developer asks: why is my Mac's disk full? Below are the largest", false},
      {{{"kind", "plan"}, {"transport", "vantrel"}}, "Dravelle (a Mac disk cleaner) asks for a cleanup plan.", false},
      {{{"kind", "security"}, {"transport", "vantrel"}}, "Review this read-only list from Dravelle for risk", false},
      {{{"kind", "explain"}, {"itemId", item_id}, {"transport", "vantrel"}}, std::string(ai::kExplainInstructions), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto p = compose_call(h, row.args);
    ASSERT_TRUE(p) << p.error();
    if (row.whole) EXPECT_EQ(*p, row.expected_start);
    else EXPECT_TRUE(p->starts_with(row.expected_start)) << *p;
    EXPECT_EQ(p->find(d.fixture.home().string()), std::string::npos);
  }

  // Kind names are case-sensitive, and a null itemId counts as a missing one.
  const std::vector<std::pair<json, std::string>> failures = {
      {{{"kind", "Why"}}, "Unknown question."},
      {{{"kind", "PLAN"}, {"transport", "vantrel"}}, "Unknown question."},
      {{{"kind", "explain"}}, "Choose an item first."},
      {{{"kind", "explain"}, {"itemId", nullptr}, {"transport", "vantrel"}}, "Choose an item first."},
      {{{"kind", "explain"}, {"itemId", "no|such"}}, "That item is not in the current scan."},
      {json::object(), "invalid args `kind` for command `ai_compose`: command ai_compose missing required key kind"},
  };
  for (const auto& [args, error] : failures) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(compose_call(h, args).error(), error);
  }
  // Wrongly typed kind, itemId or transport is refused by the argument parser before any command
  // logic runs.
  for (json bad : {json{{"kind", 1}}, json{{"kind", "why"}, {"itemId", 5}}, json{{"kind", "why"}, {"transport", true}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_TRUE(compose_call(h, bad).error().starts_with("invalid args `")) << compose_call(h, bad).error();
  }

  // The privacy setting is read on every call: the compact list changes at once,
  // the full prompts keep the text of the preparation.
  d.set_privacy("folders");
  auto compact = compose_call(h, {{"kind", "plan"}, {"transport", "vantrel"}});
  ASSERT_TRUE(compact);
  // The compact list is built from the stored report with the privacy read now, so the alias and
  // its label appear without a new preparation.
  EXPECT_NE(compact->find("hidden-folder|#1 | Large folder 1 |"), std::string::npos) << *compact;
  EXPECT_EQ(compact->find("Racer"), std::string::npos);
  // The full plan prompt still returns the text stored by the earlier preparation, so its real
  // names are unchanged.
  EXPECT_EQ(compose_call(h, {{"kind", "plan"}}).value(), (*prep)["prompt"]);

  // Composing "why" reads both the report text and the last report, so a poisoned lock for either
  // answers the poison text.
  h.shared.report_json.poison();
  EXPECT_EQ(compose_call(h, {{"kind", "why"}}).error(), kPoisoned);
  h.shared.last_report.poison();
  EXPECT_EQ(compose_call(h, {{"kind", "why"}}).error(), kPoisoned);
}

}  // namespace
}  // namespace dravelle::app
