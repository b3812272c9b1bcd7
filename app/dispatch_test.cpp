/*
 * Tests the dispatcher through Harness, which calls a command by name and returns its Answer. It
 * also tests the pieces handlers share: BusyGuard, TrashGuard, Locked and Runtime. The argument
 * tests check which key an error names and that argument errors come before the busy guard. The
 * depth tests parse deep arguments from text, since a value that deep cannot be built by copying.
 * The last test stops a runtime while a task is still queued, to show every dispatched command
 * answers exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "fixture_home.h"
#include "runtime.h"
#include "shared.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

using nlohmann::json;
using testing::Harness;

// The text BusyGuard::take refuses with while another guard is held.
const std::string kBusy = "Another scan or clean is already running.";

// Case, surrounding whitespace, a shorter prefix, a trailing newline and the empty name all miss.
// Each must give the not-found text with the name echoed exactly as sent.
TEST(Dispatch, NamesMatchOnlyByteForByte) {
  Harness h;
  for (std::string name : {"Scan_disk", "scan_disk ", " scan_disk", "SCAN_DISK", "scan", "scan_disk\n", "",
                           "cancel_op\t", "Cancel_op"}) {
    SCOPED_TRACE("name: [" + name + "]");
    auto a = h.call(name);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Command " + name + " not found");
  }
  // busy is still false, so a name that missed took no guard.
  EXPECT_FALSE(h.shared.busy.get().value()) << "an unknown name must start nothing";
}

TEST(Dispatch, TableHoldsTheBuiltCommandsOnTheirThreads) {
  // Mirrors command_table row by row, in order; a change to the table must be copied here.
  const std::vector<std::pair<std::string, Runs>> expected = {
      {"scan_disk", Runs::async},          {"cancel_op", Runs::main_thread},     {"clean", Runs::async},
      {"undo", Runs::async},               {"disk", Runs::main_thread},          {"history", Runs::main_thread},
      {"protected_list", Runs::main_thread}, {"app_info", Runs::main_thread},    {"trash_info", Runs::async},
      {"set_settings", Runs::main_thread}, {"project_root_add", Runs::main_thread},
      {"project_root_remove", Runs::main_thread}, {"reveal", Runs::main_thread}, {"open_url", Runs::main_thread},
      {"empty_trash", Runs::async},        {"open_trash", Runs::main_thread},    {"perm_status", Runs::main_thread},
      {"open_privacy", Runs::main_thread}, {"monthly_info", Runs::main_thread},  {"install_state", Runs::main_thread},
      {"install_keep", Runs::main_thread}, {"install_move", Runs::main_thread},  {"relaunch", Runs::main_thread},
      {"selftest", Runs::async},
      {"ai_prepare", Runs::async},
      {"ai_compose", Runs::main_thread},
      {"ai_review", Runs::main_thread},
      {"security_trash", Runs::async},
      {"ai_handoff_save", Runs::main_thread},
      {"ai_handoff_plan", Runs::main_thread},
      {"ai_handoff_open", Runs::main_thread},
      {"ai_plan_poll", Runs::main_thread},
      {"api_key_save", Runs::main_thread},
      {"api_key_clear", Runs::main_thread},
      {"open_vantrel", Runs::main_thread},
      {"ai_ask", Runs::async},
      {"ai_consent", Runs::main_thread},
      {"open_claude", Runs::main_thread},
      {"ai_ways", Runs::main_thread},
      {"ai_transports", Runs::main_thread},
  };
  const auto& table = command_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(table[i].name, expected[i].first);
    // Only whether each row is asynchronous is compared, as a bool.
    EXPECT_EQ(table[i].runs == Runs::async, expected[i].second == Runs::async);
  }
  EXPECT_EQ(table.size(), 40u) << "every command of the page is built";
  std::size_t async = 0;
  for (const auto& c : table) async += c.runs == Runs::async ? 1 : 0;
  EXPECT_EQ(async, 9u);
}

TEST(Dispatch, CancelOpAnswersNullAndSetsTheFlagWithNothingRunning) {
  Harness h;
  auto a = h.call("cancel_op", json::object());
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  // cancel_op sets the shared flag even when no scan or clean is running.
  EXPECT_TRUE(h.shared.cancel.load());
  // Main-thread commands answer before dispatch returns.
  auto p = std::make_shared<testing::Pending>();
  // Passing a callback straight to dispatch shows a main-thread answer arrives synchronously: the
  // count is 1 right after dispatch returns.
  ASSERT_TRUE(dispatch(h.ctx, "cancel_op", json(nullptr), [p](Answer x) { p->set(std::move(x)); }));
  EXPECT_EQ(p->count(), 1u);
}

TEST(Dispatch, ArgumentErrorsNameTheFirstFailingKey) {
  struct Case {
    const char* label;
    const char* command;
    json args;
    std::string expected;  // whole text, or a prefix when it ends with ": "
  };
  const std::string ids_missing = "invalid args `ids` for command `clean`: command clean missing required key ids";
  // clean reads ids, dryRun, explicitYes and confirmLarge in that order, so the first missing or
  // bad key in that order decides the text. A null value is found and fails in the reader, not as
  // a missing key. Arguments that are not an object are treated as holding no keys.
  const std::vector<Case> cases = {
      {"clean without anything", "clean", json::object(), ids_missing},
      {"clean with arguments that are no object", "clean", json::array({1, 2}), ids_missing},
      {"clean with null arguments", "clean", json(nullptr), ids_missing},
      {"clean without dryRun names dryRun",
       "clean",
       {{"ids", json::array()}, {"explicitYes", json::array()}, {"confirmLarge", false}},
       "invalid args `dryRun` for command `clean`: command clean missing required key dryRun"},
      {"clean without ids and dryRun names ids, the first key",
       "clean",
       {{"explicitYes", json::array()}, {"confirmLarge", false}},
       ids_missing},
      {"ids holding a number", "clean", {{"ids", json::array({"a", 1})}}, "invalid args `ids` for command `clean`: "},
      {"ids as one text", "clean", {{"ids", "a"}}, "invalid args `ids` for command `clean`: "},
      {"dryRun written as text",
       "clean",
       {{"ids", json::array()}, {"dryRun", "true"}},
       "invalid args `dryRun` for command `clean`: "},
      {"dryRun as a number", "clean", {{"ids", json::array()}, {"dryRun", 1}}, "invalid args `dryRun` for command `clean`: "},
      {"null for a required key",
       "clean",
       {{"ids", json::array()}, {"dryRun", false}, {"explicitYes", json::array()}, {"confirmLarge", nullptr}},
       "invalid args `confirmLarge` for command `clean`: "},
      {"undo without cleanupId", "undo", json::object(),
       "invalid args `cleanupId` for command `undo`: command undo missing required key cleanupId"},
      {"cleanupId as a number", "undo", {{"cleanupId", 5}}, "invalid args `cleanupId` for command `undo`: "},
      {"only as one text", "undo", {{"cleanupId", "c1"}, {"only", "~/a"}}, "invalid args `only` for command `undo`: "},
      {"only holding null", "undo", {{"cleanupId", "c1"}, {"only", json::array({nullptr})}},
       "invalid args `only` for command `undo`: "},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = h.call(c.command, c.args);
    ASSERT_FALSE(a);
    // An expected text ending in ": " fixes only the prefix; the reader's own message must follow
    // it.
    const bool prefix = c.expected.ends_with(": ");
    if (prefix) {
      EXPECT_TRUE(a.error().starts_with(c.expected)) << a.error();
      EXPECT_GT(a.error().size(), c.expected.size()) << "the reader's own message follows";
    } else {
      EXPECT_EQ(a.error(), c.expected);
    }
  }
}

TEST(Dispatch, ReaderMessageSaysWhatWasFoundAndExpected) {
  Harness h;
  auto a = h.call("clean", {{"ids", json::array()}, {"dryRun", "true"}});
  ASSERT_FALSE(a);
  // The reader's message names both the type it found and the type it wanted.
  EXPECT_NE(a.error().find("string"), std::string::npos) << a.error();
  EXPECT_NE(a.error().find("bool"), std::string::npos) << a.error();
}

TEST(Dispatch, ArgumentErrorsComeBeforeTheGuard) {
  testkit::FixtureHome home;
  testkit::ScopedEnv env_home("HOME", home.home().string());
  Harness h;
  // A cancel left standing shows whether a guard was taken (taking one clears it).
  ASSERT_TRUE(h.call("cancel_op"));
  auto a = h.call("clean", {{"ids", json::array()}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("invalid args `dryRun`")) << a.error();
  EXPECT_TRUE(h.shared.cancel.load()) << "no guard may have been taken";

  // And while a guard is held, the argument error still wins over the busy text.
  auto held = BusyGuard::take(h.shared);
  ASSERT_TRUE(held);
  a = h.call("clean", json::object());
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("invalid args `ids`")) << a.error();
  a = h.call("clean", {{"ids", json::array()}, {"dryRun", true}, {"explicitYes", json::array()}, {"confirmLarge", false}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), kBusy);
}

// `levels` arrays (or objects under the key "a") inside one another.
std::string nested(std::size_t levels, bool objects = false) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += objects ? "{\"a\":" : "[";
    close += objects ? "}" : "]";
  }
  return open + "1" + close;
}

TEST(Dispatch, ArgumentsNestedTooDeeplyAreRefusedBeforeTheCommand) {
  testkit::FixtureHome home;
  testkit::ScopedEnv env_home("HOME", home.home().string());
  struct Row {
    const char* label;
    std::string args;  // as text: a value this deep cannot be built by copying
    bool refused;
  };
  // The outer object is one level, so {"x": nested(255)} is 256 levels, exactly kMaxArgsDepth, and
  // nested(256) inside it makes 257. The objects row is 257 levels of {"a": ...}.
  const Row rows[] = {
      {"at the bound", "{\"x\":" + nested(kMaxArgsDepth - 1) + "}", false},
      {"one level over", "{\"x\":" + nested(kMaxArgsDepth) + "}", true},
      {"objects one level over", nested(kMaxArgsDepth + 1, true), true},
      {"200,000 levels", "{\"ids\":" + nested(200'000) + "}", true},
  };
  Harness h;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto args = jsonr::parse(r.args);
    ASSERT_TRUE(args) << args.error();
    for (const char* name : {"cancel_op", "undo"}) {  // one on the main thread, one asynchronous
      SCOPED_TRACE(name);
      // cancel is reset before every call because cancel_op sets it; a refused call must leave it
      // false.
      h.shared.cancel = false;
      auto a = h.call(name, *args);
      if (r.refused) {
        EXPECT_EQ(Harness::error_of(a), kTooDeepText);
        EXPECT_FALSE(h.shared.cancel.load()) << "the command did not run";
      } else {
        EXPECT_NE(Harness::error_of(a), kTooDeepText);
      }
    }
  }
}

// The message object adds one level, so arguments nested 256 deep pass and 257 are refused. In the
// closing-brackets row, the ten leading ']' are ignored at depth 0, and the 258 openers that
// follow exceed 257.
TEST(Bridge, MessageDepthIsMeasuredOnTheTextOutsideStrings) {
  const std::string deep_text = "\"" + std::string(1000, '[') + "\"";
  struct Row {
    const char* label;
    std::string message;
    bool too_deep;
  };
  const Row rows[] = {
      {"arguments at the bound", R"({"name":"x","args":)" + nested(kMaxArgsDepth) + "}", false},
      {"arguments one level over", R"({"name":"x","args":)" + nested(kMaxArgsDepth + 1) + "}", true},
      {"200,000 levels", R"({"name":"x","args":)" + nested(200'000) + "}", true},
      {"brackets inside a string", R"({"name":"x","args":{"t":)" + deep_text + "}}", false},
      {"an escaped quote does not end the string",
       R"({"name":"x","args":{"t":"\")" + std::string(1000, '{') + R"("}})", false},
      {"closing brackets first do not lower the count", std::string(10, ']') + nested(kMaxArgsDepth + 2), true},
      {"not JSON at all", "name=x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(message_too_deep(r.message), r.too_deep);
  }
}

TEST(Args, OptionalKeyAbsentOrNullIsNoneAndOtherKeysAreIgnored) {
  struct Case {
    const char* label;
    json args;
    bool present;
  };
  const std::vector<Case> cases = {
      {"absent", {{"cleanupId", "c1"}}, false},
      {"null", {{"cleanupId", "c1"}, {"only", nullptr}}, false},
      {"empty list", {{"cleanupId", "c1"}, {"only", json::array()}}, true},
      {"unknown keys beside it", {{"cleanupId", "c1"}, {"extra", 5}, {"only", json::array({"~/a"})}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Args args("undo", c.args);
    std::string id;
    ASSERT_TRUE(args.need("cleanupId", id));
    EXPECT_EQ(id, "c1");
    // out starts with a value, to show that maybe resets it when the key is absent or null.
    std::optional<std::vector<std::string>> only{std::vector<std::string>{"stale"}};
    ASSERT_TRUE(args.maybe("only", only));
    EXPECT_EQ(only.has_value(), c.present);
  }
}

// Taking the guard clears cancel and sets busy, and a second take is refused. Dropping the guard
// releases busy but leaves cancel as it is.
TEST(BusyGuard, OneAtATimeReleasedWhenItGoesAway) {
  Shared shared;
  shared.cancel = true;
  {
    auto first = BusyGuard::take(shared);
    ASSERT_TRUE(first);
    EXPECT_FALSE(shared.cancel.load()) << "taking the guard clears the cancel flag";
    EXPECT_TRUE(shared.busy.get().value());
    shared.cancel = true;
    auto second = BusyGuard::take(shared);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kBusy);
    EXPECT_TRUE(shared.cancel.load()) << "a refused take leaves the flag alone";
    // Moving the guard keeps busy set; only the guard that finally holds it releases it.
    BusyGuard moved = std::move(first).value();
    EXPECT_TRUE(shared.busy.get().value());
  }
  EXPECT_FALSE(shared.busy.get().value());
  EXPECT_TRUE(shared.cancel.load()) << "release leaves the cancel flag as it is";
  EXPECT_TRUE(BusyGuard::take(shared));
}

TEST(BusyGuard, PoisonedFlagRefusesEveryLaterTake) {
  Shared shared;
  auto held = BusyGuard::take(shared);
  ASSERT_TRUE(held);
  // Once busy is poisoned, the release does not clear it, and every later take answers the
  // poisoned text.
  shared.busy.poison();
  { auto gone = std::move(held).value(); }  // releasing a poisoned flag leaves it
  for (int i = 0; i < 2; ++i) {
    auto again = BusyGuard::take(shared);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }
}

// Any number of moves may hold the trash together, but an emptying needs it alone. Each refusal
// names what is in the way: an emptying, a second emptying, or moves in progress.
TEST(TrashGuard, MovesShareTheTrashAnEmptyingHoldsItAlone) {
  Shared shared;
  using Take = Result<TrashGuard> (*)(Shared&);
  const Take move = &TrashGuard::move, empty = &TrashGuard::empty;
  struct Row {
    const char* label;
    std::vector<Take> held;  // taken first, in order, and kept
    Take next;
    std::string refused;  // "" when `next` is granted
  };
  const Row rows[] = {
      {"a move with nothing else", {}, move, ""},
      {"two moves at once", {move}, move, ""},
      {"an emptying with nothing else", {}, empty, ""},
      {"a move while it empties", {empty}, move, kTrashEmptyingText},
      {"a second emptying", {empty}, empty, kAlreadyEmptyingText},
      {"an emptying while one moves", {move}, empty, kTrashInUseText},
      {"an emptying while two move", {move, move}, empty, kTrashInUseText},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    {
      std::vector<TrashGuard> held;
      for (Take take : r.held) {
        auto g = take(shared);
        ASSERT_TRUE(g) << g.error();
        held.push_back(std::move(*g));
      }
      auto next = r.next(shared);
      // A granted guard compares as the empty text against the expected refusal.
      EXPECT_EQ(next ? std::string() : next.error(), r.refused);
    }
    // Everything is given back on the way out, whatever was refused.
    auto after = shared.trash.get();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->moving, 0u);
    EXPECT_FALSE(after->emptying);
  }

  auto held = TrashGuard::move(shared);
  ASSERT_TRUE(held);
  shared.trash.poison();
  { auto gone = std::move(held).value(); }  // releasing a poisoned lock leaves it
  for (Take take : {move, empty}) EXPECT_EQ(take(shared).error(), kPoisoned);
}

TEST(Locked, ExceptionInsideWithPoisonsTheValue) {
  Locked<int> value(1);
  // An exception thrown inside with poisons the value, so later get and set both answer kPoisoned.
  EXPECT_THROW((void)value.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_EQ(value.get().error(), kPoisoned);
  EXPECT_EQ(value.set(2).error(), kPoisoned);
}

TEST(Runtime, FailedBlockingJobBecomesItsDescription) {
  Runtime rt(2, 2);
  auto thrown = rt.blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("disk on fire"), std::string::npos) << thrown.error();
  // throw 42 carries no what(), yet the error text must not be empty.
  auto odd = rt.blocking([]() -> int { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_FALSE(odd.error().empty());
  auto fine = rt.blocking([] { return 7; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 7);
}

TEST(Runtime, GuardTakenInAFailingJobIsReleased) {
  Shared shared;
  Runtime rt(2, 2);
  // The guard is released as the exception unwinds the job, so busy is false afterwards.
  auto r = rt.blocking([&]() -> int {
    auto guard = BusyGuard::take(shared);
    if (!guard) return 0;
    throw std::runtime_error("failed while holding the guard");
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(shared.busy.get().value());
}

TEST(Runtime, TaskDroppedBeforeItRanStillAnswersOnce) {
  Shared shared;
  testing::RecordingSink sink;
  auto rt = std::make_unique<Runtime>(1, 1);
  Context ctx{shared, sink, *rt, [](int) {}};
  auto gate = std::make_shared<testing::Gate>();
  // The runtime has one worker, and this task keeps it waiting at the gate, so the scan_disk task
  // dispatched next stays queued.
  rt->spawn([gate] { gate->pass(); });  // occupies the one worker
  ASSERT_TRUE(gate->wait_reached());
  auto p = std::make_shared<testing::Pending>();
  ASSERT_TRUE(dispatch(ctx, "scan_disk", json::object(), [p](Answer a) { p->set(std::move(a)); }));
  // The runtime is destroyed on another thread so the test can open the gate while destruction is
  // under way.
  std::thread stopper([&] { rt.reset(); });
  // Give the stopper time to stop the pool before the worker is free again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate->open();
  stopper.join();
  // The single answer is the destructor's text. busy is false because scan_disk never ran and so
  // never took its guard.
  auto a = p->wait(std::chrono::seconds(5));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "background task was dropped before it answered");
  EXPECT_EQ(p->count(), 1u);
  EXPECT_FALSE(shared.busy.get().value());
}

}  // namespace
}  // namespace dravelle::app
