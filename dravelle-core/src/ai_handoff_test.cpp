/*
 * Tests the hand-off functions on a real temporary folder, setting file times with utimensat and
 * passing the poll clock in, so that every age is exact. Folder holds one home, its handoff folder
 * and the `seen` stamp carried from poll to poll. The first poll test runs one plan.json through a
 * table of steps, each change leaving the state the next step starts from. The other tests cover
 * the size limit, a cleared stamp, a file time in the future, the refusals of load_handoff_plan,
 * and what save_handoff writes, removes and refuses.
 */
#include "ai_handoff.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace dravelle::ai {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

constexpr std::int64_t kT = 1'800'000'000;  // the plan file's time, in seconds

// Members are set up in declaration order, so home, dir and plan each build on the one before; the
// constructor creates dir but no files in it.
struct Folder {
  testkit::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path dir = handoff_dir(home);
  fs::path plan = dir / "plan.json";
  std::optional<PlanStamp> seen;

  Folder() { fs::create_directories(dir); }
  // Writes plan.json with its time at kT seconds plus `ms`.
  void write_plan(const std::string& text, std::int64_t ms = 0) {
    write_file(plan, text);
    set_time(plan, kT * 1000 + ms);
  }
  // Sets both times on the entry itself, not through a link; for example kT * 1000 + 50001 gives
  // tv_sec kT + 50 and tv_nsec 1,000,000.
  static void set_time(const fs::path& p, std::int64_t ms) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ms / 1000;
    t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Polls as if `ms` milliseconds had passed since kT.
  PlanPoll poll(std::int64_t ms, const std::string& report_id = "r1") {
    // Uses the same base as write_plan, so `ms` minus the write's `ms` is the age poll_plan
    // computes.
    return poll_plan(home, report_id, seen, static_cast<std::uint64_t>(kT * 1000 + ms));
  }
};

// Folds state and message into one string, so each step is checked against a single expectation.
std::string show(const PlanPoll& p) { return p.state + (p.message ? ": " + *p.message : ""); }

const std::string kPlan = R"({"schema":"dravelle-plan/1","report_id":"r1","plan":[{"item_id":"a","action":"trash"}]})";

TEST(PollPlan, FollowsOneFileThroughItsLife) {
  struct Step {
    const char* label;
    std::function<void(Folder&)> change;  // done before the poll
    std::int64_t at_ms;
    std::string report_id;
    std::string expected;
  };
  const std::string stale_id = "stale: This plan was made for an older report. Build or save the report again and ask Claude again.";
  const std::string older = "stale: This plan is older than the saved report, so it was not loaded.";
  const std::string invalid = "invalid: plan.json is not a valid plan (dravelle-plan/1). Ask Claude to save only the JSON.";
  const std::string no_id_plan = R"(Sure: {"plan":[{"item_id":"a","action":"keep"}]})";
  // All steps share one Folder and run in order: each expectation rests on the stamp and files
  // that earlier steps left, so a step cannot be moved or run alone.
  const std::vector<Step> steps = {
      {"no file", [](Folder&) {}, 0, "r1", "none"},
      {"written 1 s ago", [](Folder& f) { f.write_plan(kPlan); }, 1000, "r1", "partial"},
      {"2 s old, unchanged", [](Folder&) {}, 2000, "r1", "ready: " + kPlan},
      {"reported once", [](Folder&) {}, 3000, "r1", "none"},
      {"still none much later", [](Folder&) {}, 60000, "r1", "none"},
      {"empty file, young", [](Folder& f) { f.write_plan("", 10000); }, 13000, "r1", "partial"},
      {"empty file at 4 s", [](Folder&) {}, 14000, "r1", "none"},
      {"written to again", [](Folder& f) { f.write_plan("{\"pl", 14500); }, 15000, "r1", "partial"},
      {"prose only, young", [](Folder& f) { f.write_plan("I am thinking...", 20000); }, 22000, "r1", "partial"},
      {"prose only at 4 s", [](Folder&) {}, 24000, "r1", invalid},
      {"prose only, after", [](Folder&) {}, 25000, "r1", "none"},
      {"no lines", [](Folder& f) { f.write_plan(R"({"plan":[]})", 30000); }, 32000, "r1", "invalid: plan.json contains no items."},
      {"another report's id", [](Folder& f) { f.write_plan(kPlan, 40000); }, 42000, "r2", stale_id},
      {"no id, older than report.json",
       [&](Folder& f) {
         // The plan is written at 50,000 ms and report.json at 50,001 ms, so the plan is one
         // millisecond older and is answered stale.
         f.write_plan(no_id_plan, 50000);
         write_file(f.dir / "report.json", "{}");
         Folder::set_time(f.dir / "report.json", kT * 1000 + 50001);
       },
       52000, "r1", older},
      {"no id, newer than report.json",
       [&](Folder& f) {
         // The plan at 60,000 ms is now newer than report.json at 59,000 ms; the added spaces here
         // and below make each ready text differ from the one before.
         f.write_plan(no_id_plan + " ", 60000);
         Folder::set_time(f.dir / "report.json", kT * 1000 + 59000);
       },
       62000, "r1", "ready: " + no_id_plan + " "},
      {"no id, no report.json",
       [&](Folder& f) {
         // With report.json gone there is nothing to compare against, so a plan with no id is
         // ready.
         fs::remove(f.dir / "report.json");
         f.write_plan(no_id_plan + "  ", 70000);
       },
       72000, "r1", "ready: " + no_id_plan + "  "},
      {"too large at once", [](Folder& f) { f.write_plan(std::string(400'001, ' '), 80000); }, 80000, "r1",
       "invalid: plan.json is too large to be a real plan."},
      {"not UTF-8", [](Folder& f) { f.write_plan("[\xff]", 90000); }, 95000, "r1", "partial"},
      {"a link to a plan", [](Folder& f) {
         // The link points at a valid plan, yet poll_plan only lstat's the name and answers none.
         write_file(f.tmp / "elsewhere.json", kPlan);
         fs::remove(f.plan);
         fs::create_symlink(f.tmp / "elsewhere.json", f.plan);
       }, 99000, "r1", "none"},
      {"a folder", [](Folder& f) {
         fs::remove(f.plan);
         fs::create_directory(f.plan);
       }, 99000, "r1", "none"},
      {"a named pipe", [](Folder& f) {
         fs::remove(f.plan);
         // poll_plan only lstat's the pipe and never opens it, so this step cannot block.
         ASSERT_EQ(::mkfifo(f.plan.c_str(), 0600), 0);
       }, 99000, "r1", "none"},
  };
  Folder f;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    s.change(f);
    EXPECT_EQ(show(f.poll(s.at_ms, s.report_id)), s.expected);
  }
}

TEST(PollPlan, ReadsAPlanOfExactlyTheLimitAndAClearedStampReportsAgain) {
  Folder f;
  std::string text = kPlan;
  // Padding to exactly kMaxPlanFileBytes shows that the limit itself is accepted; the newlines are
  // trailing white space, which find_plan trims.
  text += std::string(kMaxPlanFileBytes - text.size(), '\n');
  f.write_plan(text);
  EXPECT_EQ(f.poll(2000).state, "ready");
  // Same file and same clock: the stamp recorded by the ready answer turns this poll into none.
  EXPECT_EQ(f.poll(2000).state, "none");
  f.seen.reset();  // what a new save does
  // Size and millisecond are unchanged, so the stamp is identical and only the cleared `seen` lets
  // the file be reported again.
  f.write_plan(text);  // same size, same millisecond
  EXPECT_EQ(f.poll(2000).state, "ready");
}

TEST(PollPlan, FileTimeInTheFutureCountsAsNew) {
  Folder f;
  f.write_plan(kPlan, 10000);
  // Written 10 s after kT but polled at kT: the negative age counts as 0, which is below
  // kWriteSettleMs, so the answer is partial.
  EXPECT_EQ(f.poll(0).state, "partial");
}

TEST(LoadHandoffPlan, ReadsOnlyARegularFileOfBoundedSizeAndText) {
  Folder f;
  write_file(f.tmp / "secret.json", kPlan);
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string expected;  // the text, or the error
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, "No plan.json in the handoff folder yet."},
      {"a folder", [&] { fs::create_directory(f.plan); }, "plan.json is not a normal file."},
      {"a link", [&] { fs::create_symlink(f.tmp / "secret.json", f.plan); }, "plan.json is not a normal file."},
      {"a named pipe with no writer", [&] { ASSERT_EQ(::mkfifo(f.plan.c_str(), 0600), 0); },
       "plan.json is not a normal file."},
      {"over the limit", [&] { write_file(f.plan, std::string(400'001, ' ')); },
       "plan.json is too large to be a real plan."},
      {"not UTF-8", [&] { write_file(f.plan, "\xc3("); }, "plan.json could not be read as text."},
      {"a plan", [&] { write_file(f.plan, "prose " + kPlan); }, "prose " + kPlan},
      {"exactly the limit", [&] { write_file(f.plan, std::string(400'000, ' ')); }, std::string(400'000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Clears whatever the previous case left, a folder included; with an error code it stays quiet
    // when nothing is there.
    fs::remove_all(f.plan, ec);
    c.make();
    // A link and a pipe are refused by lstat before any open; a readable file comes back as raw
    // text, prose included, with no search for a plan.
    auto got = load_handoff_plan(f.home);
    EXPECT_EQ(got ? *got : got.error(), c.expected);
  }
}

TEST(SaveHandoff, WritesBothFilesAndRemovesAnOldPlan) {
  testkit::TempDir tmp;
  const fs::path home = tmp / "home";
  // The home does not exist yet; save_handoff creates it together with the handoff folder.
  auto saved = save_handoff(home, "PROMPT", R"({"items":[]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, home / "Dravelle-AI-Handoff");
  EXPECT_EQ(testkit::read_file(*saved / "prompt.txt"),
            "PROMPT\nIf you can write files: save ONLY the JSON reply as plan.json in the same folder as this file (do "
            "not change anything else). Dravelle will read it and ask the person to approve each item.\n");
  EXPECT_EQ(testkit::read_file(*saved / "report.json"), R"({"items":[]})");

  // A plan.json left from an earlier round is deleted by the next save.
  write_file(*saved / "plan.json", kPlan);
  ASSERT_TRUE(save_handoff(home, "SECOND", "{}"));
  EXPECT_FALSE(testkit::present(*saved / "plan.json"));
  EXPECT_TRUE(testkit::read_file(*saved / "prompt.txt").starts_with("SECOND\n"));
  EXPECT_EQ(testkit::read_file(*saved / "report.json"), "{}");

  // A link planted as plan.json goes, its target stays.
  write_file(tmp / "keep.json", "mine");
  // fs::remove on the link deletes only the link, so keep.json keeps its text.
  fs::create_symlink(tmp / "keep.json", *saved / "plan.json");
  ASSERT_TRUE(save_handoff(home, "THIRD", "{}"));
  EXPECT_FALSE(testkit::present(*saved / "plan.json"));
  EXPECT_EQ(testkit::read_file(tmp / "keep.json"), "mine");
}

TEST(SaveHandoff, NeverWritesThroughALinkInTheSharedFolder) {
  testkit::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path dir = handoff_dir(home);
  fs::create_directories(dir);
  write_file(tmp / "victim", "precious");
  // Links at prompt.txt and report.tmp point outside the folder; whatever save_handoff returns,
  // the file they point to must keep its text.
  fs::create_symlink(tmp / "victim", dir / "prompt.txt");
  fs::create_symlink(tmp / "victim", dir / "report.tmp");
  auto saved = save_handoff(home, "P", "R");
  EXPECT_EQ(testkit::read_file(tmp / "victim"), "precious");
  // The save may fail because of a planted link; when it succeeds, prompt.txt must be a real file
  // in place of the link.
  if (saved) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "prompt.txt")));
  }
}

TEST(SaveHandoff, RefusesAFolderNameTakenAndReportsCreateFailures) {
  const std::string taken = "The handoff folder name is taken by something else. Remove it and try again.";
  testkit::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "real");
  // A link to a real folder counts as a taken name; the empty target shows that nothing was
  // written through the link.
  fs::create_directory_symlink(tmp / "real", tmp / "a/Dravelle-AI-Handoff");
  auto link = save_handoff(tmp / "a", "P", "R");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), taken);
  EXPECT_TRUE(fs::is_empty(tmp / "real"));

  write_file(tmp / "b/Dravelle-AI-Handoff", "file");
  auto file = save_handoff(tmp / "b", "P", "R");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), taken);

  // With the home a file, the status check does not refuse the name, so create_directories fails
  // and reports the system's text.
  write_file(tmp / "c", "a file where the home should be");
  auto create = save_handoff(tmp / "c", "P", "R");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error(), "Could not create the handoff folder: Not a directory");
}

}  // namespace
}  // namespace dravelle::ai
