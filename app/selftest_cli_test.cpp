/*
 * Tests the self-test switches and runners as whole processes. Each case runs the built
 * application found beside the test program when there is one, or else a forked copy of this test
 * that goes through run_selftest_switch as main does. It then compares the exit code and the
 * printed output. The Desk fixture gives a fake home and points the platform tools (Finder through
 * osascript, ditto, codesign, security) and the AI tool at a testkit tools folder, where
 * environment variables steer how they behave. Cases cover switch order, where the report is
 * written, install and tidy, the page's command, the denied-folder scan and the keychain check.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bundle.h"
#include "env.h"
#include "fixture_home.h"
#include "process.h"
#include "selftest_cli.h"
#include "selftest_ai.h"
#include "llm.h"
#include "peers.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;

// code is -1 when the process could not start or did not exit normally. out and err hold what it
// printed on each stream.
struct Ran {
  int code = -1;
  std::string out, err;
};

// The built application beside this test program, when it was built.
std::optional<fs::path> app_binary() {
  std::error_code ec;
  // The binary is found through /proc/self/exe. When that link cannot be read, or no such file
  // stands beside it, run_app falls back to forking this test.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path app = self.parent_path() / "dravelle";
  if (!fs::is_regular_file(app, ec)) return std::nullopt;
  return app;
}

// setpriv removes dac_override and dac_read_search from the inheritable and bounding sets, so even
// a run as root cannot read a folder that has no permissions.
const std::vector<std::string> kNoReadOverride = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                                  "--bounding-set=-dac_override,-dac_read_search"};

// Runs the application with `args` as a process of its own: the built
// `dravelle` when there is one, else a child of this test that goes the same
// way main does (self-test switch first). Without root's read override when asked.
Ran run_app(const std::vector<std::string>& args, bool without_read_override = false) {
  Ran ran;
  if (const auto app = app_binary()) {
    std::vector<std::string> argv;
    // setpriv goes first, and the application path becomes one of its arguments.
    if (without_read_override) argv = kNoReadOverride;
    argv.push_back(app->string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (!r) {
      ran.err = r.error();
      return ran;
    }
    // A process that ended by a signal counts as -1.
    ran.code = r->exited ? r->code : -1;
    ran.out = r->out;
    ran.err = r->err;
    return ran;
  }
  testkit::TempDir io;
  const fs::path out = io / "out", err = io / "err";
  // Pending output is flushed before fork so that the child does not print the parent's buffered
  // text a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's standard streams go to files, which the parent reads after waitpid.
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<std::string> all{"dravelle"};
    all.insert(all.end(), args.begin(), args.end());
    auto go = [&] {
      if (run_selftest_switch(all) < 0) std::_Exit(99);  // would have opened the window
    };
    if (without_read_override) {
      if (!testkit::run_without_read_override(go)) std::_Exit(98);
    } else {
      go();
    }
    // Codes 97 to 99 mark a child that came back from a runner that should have ended the process.
    // 99 means no switch matched, 98 means the restricted run reported failure, and 97 covers
    // every other return.
    std::_Exit(97);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = testkit::read_file(out);
  ran.err = testkit::read_file(err);
  return ran;
}

// The shared desk with the fixed tools pointed at the stand-ins too: Finder through osascript, ditto and codesign.
struct Desk : testing::Desk {
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Each new search starts one past the last hit, so overlapping matches count. For example, "aaa"
  // holds "aa" twice.
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(SelftestSwitch, FirstPresentInFixedOrderAsWholeArguments) {
  using V = std::vector<std::string>;
  struct Row {
    const char* label;
    V args;
    std::optional<std::string> expected;
  };
  // The rows check priority among the switches and that argument 0 counts. They also check that
  // near matches (a value, a trailing blank, another letter case, a single dash) select nothing.
  const Row rows[] = {
      {"plain", {"dravelle", "--selftest"}, "--selftest"},
      {"denied beats the end-to-end test", {"dravelle", "--selftest", "--selftest-denied"}, "--selftest-denied"},
      {"install beats all", {"dravelle", "--selftest-denied", "--selftest-install", "a", "b", "c"}, "--selftest-install"},
      {"AI alone", {"dravelle", "--selftest-ai"}, "--selftest-ai"},
      {"install beats AI", {"dravelle", "--selftest-ai", "--selftest-install"}, "--selftest-install"},
      {"AI beats denied", {"dravelle", "--selftest-denied", "--selftest-ai"}, "--selftest-ai"},
      {"AI beats the end-to-end test", {"dravelle", "--selftest", "--selftest-ai"}, "--selftest-ai"},
      {"argument 0 counts", {"--selftest"}, "--selftest"},
      {"with a value", {"dravelle", "--selftest=1"}, std::nullopt},
      {"trailing blank", {"dravelle", "--selftest "}, std::nullopt},
      {"other letter case", {"dravelle", "--SELFTEST"}, std::nullopt},
      {"single dash", {"dravelle", "-selftest"}, std::nullopt},
      {"no arguments", {"dravelle"}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(selftest_switch(r.args), r.expected);
    if (!r.expected) {
      // run_selftest_switch is called only for rows with no switch, because a matched switch would
      // end this test process.
      EXPECT_EQ(run_selftest_switch(r.args), -1);
    }
  }
}

TEST(SelftestCli, AllTenStepsPassThroughFinderAndReportIsWritten) {
  Desk d;
  // A file already in the Trash must survive the round trip unchanged.
  testkit::write_file(d.fixture / ".Trash" / "kept.txt", "the user's");
  const fs::path report = d.fixture.outside() / "reports" / "run.txt";
  const Ran r = run_app({"--selftest", "--report", report.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // rfind at position 0 checks that the output starts with the header and the RESULT line.
  EXPECT_EQ(r.out.rfind("Dravelle 0.5.0 self-test\nRESULT: PASS\n\n", 0), 0u) << r.out;
  EXPECT_EQ(count_of(r.out, "[PASS] "), 10u) << r.out;
  EXPECT_EQ(count_of(r.out, "[FAIL] "), 0u) << r.out;
  ASSERT_TRUE(fs::exists(report));
  const std::string text = testkit::read_file(report);
  // Standard output is exactly the report text followed by the written-to line.
  EXPECT_EQ(r.out, text + "\nReport written to " + report.string() + "\n");
  // The Trash is never emptied, and nothing of the test is left behind.
  EXPECT_EQ(testkit::read_file(d.fixture / ".Trash" / "kept.txt"), "the user's");
  // No entry left in Caches may carry the self-test's name prefix.
  for (const auto& e : fs::directory_iterator(d.fixture / "Library" / "Caches"))
    EXPECT_EQ(e.path().filename().string().find("DravelleSelfTest-"), std::string::npos) << e.path();
}

TEST(SelftestCli, ReportWithoutPathGoesToTheDataFolder) {
  Desk d;
  const fs::path file = data_dir() / "selftest-report.txt";
  // A hard link planted at the name: the file it shares stays as it was.
  const fs::path elsewhere = d.fixture.outside() / "authorized_keys";
  testkit::write_file(elsewhere, "keep");
  fs::create_directories(file.parent_path());
  // The hard link makes the report name and the outside file one file. The atomic write puts a new
  // file at the name, so the outside file keeps its content.
  ASSERT_EQ(::link(elsewhere.c_str(), file.c_str()), 0);
  // --report with nothing after it keeps the default path in the data folder.
  const Ran r = run_app({"--selftest", "--report"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nReport written to " + file.string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_file(file).rfind("Dravelle 0.5.0 self-test\nRESULT: PASS", 0), 0u);
  EXPECT_EQ(testkit::read_file(elsewhere), "keep");
}

TEST(SelftestCli, UnwritableReportFailsAfterPrintingTheResult) {
  Desk d;
  testkit::write_file(d.fixture.outside() / "plain-file", "x");
  // A path under a regular file cannot be created, so the write fails with Not a directory after
  // all ten steps have passed.
  const fs::path report = d.fixture.outside() / "plain-file" / "r.txt";
  const Ran r = run_app({"--selftest", "--report", report.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(count_of(r.out, "[PASS] "), 10u) << r.out;
  // The path is regex-escaped so that its characters match literally, and $ requires the error
  // line to be the last of the output.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\nCould not write the report to " +
                                                   std::regex_replace(report.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                   ": Not a directory\n$")))
      << r.out;
}

TEST(SelftestCli, FailingStepFailsTheRun) {
  Desk d;
  // With this fault set, the exact-location step fails and the run exits 1, yet the report is
  // still written.
  testkit::ScopedEnv broken{"DRAVELLE_FAKE_FINDER_FAIL", "trash-noreport"};
  const fs::path report = d.fixture.outside() / "r.txt";
  const Ran r = run_app({"--selftest", "--report", report.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("RESULT: FAIL"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[FAIL] Every item has an exact Trash location (needed for Undo)"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(report));
}

TEST(InstallCli, InstallsAndTidiesTheOriginal) {
  Desk d;
  const auto app = testkit::make_bundle(d.fixture / "Downloads");
  // A file beside the bundle is expected in the trash folder after tidying, along with the bundle
  // itself.
  testkit::write_file(d.fixture / "Downloads" / "Dravelle alias", "alias");
  // The bundle has to pass the signature check; FailuresAndUsage shows an unsigned one being
  // refused.
  ASSERT_TRUE(testkit::sign_bundle(app));
  const fs::path dest = d.fixture.outside() / "Apps";
  const fs::path trash = d.fixture.outside() / "Trash";
  fs::create_directories(trash);
  // The AI switch stands first, but the install test comes first in the switch order.
  const Ran r = run_app({"--selftest-ai", "--selftest-install", app.string(), dest.string(), trash.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "INSTALL OK " + (dest / "Dravelle.app").string() +
                       " replaced=None\ncan_trash_original=true\nORIGINAL TIDIED\n");
  EXPECT_TRUE(fs::exists(dest / "Dravelle.app" / "Contents" / "MacOS" / "dravelle"));
  EXPECT_TRUE(fs::exists(trash / "Dravelle.app"));
  EXPECT_TRUE(fs::exists(trash / "Dravelle alias"));
  EXPECT_FALSE(fs::exists(app));
}

TEST(InstallCli, ReplacesOlderCopyAndNamesIt) {
  Desk d;
  const auto app = testkit::make_bundle(d.fixture / "Downloads", "Dravelle.app", "new");
  ASSERT_TRUE(testkit::sign_bundle(app));
  const fs::path dest = d.fixture.outside() / "Apps";
  // An older copy already at the destination is replaced, and its path is printed inside
  // Some(...).
  testkit::make_bundle(dest, "Dravelle.app", "old");
  const fs::path trash = d.fixture.outside() / "Trash";
  fs::create_directories(trash);
  const Ran r = run_app({"--selftest-install", app.string(), dest.string(), trash.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string target = (dest / "Dravelle.app").string();
  EXPECT_EQ(r.out.rfind("INSTALL OK " + target + " replaced=Some(\"" + target + "\")\n", 0), 0u) << r.out;
}

TEST(InstallCli, FailuresAndUsage) {
  Desk d;
  const auto app = testkit::make_bundle(d.fixture / "Downloads");  // never signed
  const fs::path dest = d.fixture.outside() / "Apps";
  const fs::path trash = d.fixture.outside() / "Trash";
  fs::create_directories(trash);

  const Ran unsigned_app = run_app({"--selftest-install", app.string(), dest.string(), trash.string()});
  EXPECT_EQ(unsigned_app.code, 1);
  EXPECT_EQ(unsigned_app.out.rfind("INSTALL FAILED The copy did not pass the signature check, so it was not installed: ", 0), 0u)
      << unsigned_app.out;
  EXPECT_TRUE(fs::exists(app)) << "the original stays when the install failed";

  // With only two operands, usage goes to standard error, standard output stays empty and the exit
  // is 2.
  const Ran usage = run_app({"--selftest-install", app.string(), dest.string()});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "usage: --selftest-install <app> <destDir> <trashDir>\n");
}

TEST(SelftestCommand, TrashRoundTripAnswersFourPassingSteps) {
  Desk d;
  testing::Harness h;
  // It takes no busy guard: it runs while a long operation holds it.
  auto guard = BusyGuard::take(h.shared);
  ASSERT_TRUE(guard.ok());
  auto a = h.call("selftest");
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->size(), 4u) << a->dump();
  for (const auto& step : *a) {
    SCOPED_TRACE(step.dump());
    std::vector<std::string> keys;
    // Key order is compared as well, so each step must serialize as name, pass, note, in that
    // order.
    for (auto it = step.begin(); it != step.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "pass", "note"}));
    EXPECT_EQ(step["pass"], true);
  }
}

// Names under the temporary folder that begin with "dvl-denied-".
std::vector<std::string> denied_bases() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes an unreadable temporary folder give an empty list instead of
  // throwing.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (e.path().filename().string().starts_with("dvl-denied-")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeniedSelftest, PassesWithoutRootsReadOverride) {
  Desk d;
  // The dvl-denied- names are compared before and after to show the run removed its own base
  // folder.
  const auto before = denied_bases();
  // --selftest-denied wins over --selftest. The read override is dropped so that Private is truly
  // unreadable even when the test runs as root.
  const Ran r = run_app({"--selftest-denied", "--selftest"}, /*without_read_override=*/true);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The skipped path is printed relative to the home, starting with ~.
  EXPECT_NE(r.out.find("\nskipped = [\"~/Library/Developer/Xcode/DerivedData/App/Private\"]\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("PASS denied folder is reported as skipped\n")) << r.out;
  EXPECT_EQ(denied_bases(), before) << "its base folder is removed";
}

TEST(DeniedSelftest, PlantedBaseFolderIsNeitherWrittenNorRemoved) {
  testkit::TempDir t;
  // TMPDIR points temp_directory_path at a private folder so that the base name can be known in
  // advance.
  testkit::ScopedEnv tmp{"TMPDIR", t.path().string()};
  // This is the name denied_selftest builds, because it is called in this same process and so sees
  // the same pid.
  const fs::path base = t / ("dvl-denied-" + std::to_string(::getpid()));
  fs::create_directories(t / "victim");
  fs::create_directories(base);
  // The base already exists, so mkdir fails and nothing is written. home is a link to victim,
  // which must stay empty, and the link must still be there afterwards.
  fs::create_directory_symlink(t / "victim", base / "home");
  std::ostringstream out;
  // Called in this process, not through run_app, so that the planted base matches the pid the
  // runner uses.
  EXPECT_EQ(denied_selftest(out), 1);
  EXPECT_TRUE(out.str().ends_with("FAIL denied folder was not reported\n")) << out.str();
  EXPECT_TRUE(fs::is_empty(t / "victim"));
  EXPECT_TRUE(fs::is_symlink(base / "home"));
}

// The AI self-test as a process: the keychain through the `security` stand-in, the Claude tool faked.
TEST(AiSelftestCli, PrintsItsLinesAndExitsByTheKeychainOnly) {
  const std::string skip = "SKIP claude CLI not found\n";
  const std::string keychain_ok = "PASS keychain round trip\nPASS keychain delete\n";
  struct Row {
    const char* label;
    // An empty string still sets the variable; it just names no fault.
    const char* security_fault;  // DRAVELLE_FAKE_SECURITY_FAIL, "" for none
    const char* claude_mode;     // FAKE_CLAUDE_MODE, nullptr: no Claude tool installed
    std::string expected_tail;   // what follows the keychain lines ("" when they are the point)
    std::string expected;        // the whole output when the keychain failed
    int code;
    bool no_home = false;        // HOME unset: the keychain stand-in has no store
  };
  const Row rows[] = {
      {"no Claude tool", "", nullptr, skip, "", 0},
      {"Claude answers", "", "answer",
       "PASS claude CLI answered: Answer to: Reply with the single word OK and nothing else.\n", "", 0},
      {"Claude fails: a warning, not a failure", "", "fail",
       "WARN claude CLI did not answer (not a build failure, read the message): boom\n", "", 0},
      {"save does not read back", "add", nullptr, "",
       "FAIL keychain: Saved, but reading it back failed.\nPASS keychain delete\n" + skip, 1},
      {"read back differs", "garble", nullptr, "",
       "FAIL keychain: Saved, but reading it back failed.\nPASS keychain delete\n" + skip, 1},
      {"delete fails", "delete", nullptr, "", "PASS keychain round trip\nFAIL keychain delete\n" + skip, 1},
      {"HOME unset: the tool's own error", "", nullptr, "",
       "FAIL keychain: security (stand-in): HOME is not set\nFAIL keychain delete\n" + skip, 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Desk d;
    testkit::ScopedEnv fault("DRAVELLE_FAKE_SECURITY_FAIL", std::string(r.security_fault));
    testkit::ScopedEnv mode("FAKE_CLAUDE_MODE", r.claude_mode ? std::optional<std::string>(r.claude_mode) : std::nullopt);
    // A null mode links no AI tool into ~/.local/bin, so the run prints the SKIP line.
    if (r.claude_mode) d.fixture.link(".local/bin/claude", testkit::fake_claude());
    std::optional<testkit::ScopedEnv> no_home;
    // HOME is unset only around the run and is restored before kc_get checks the keychain.
    if (r.no_home) no_home.emplace("HOME", std::nullopt);
    const Ran ran = run_app({"--selftest-ai"});
    no_home.reset();
    EXPECT_EQ(ran.code, r.code) << ran.out << ran.err;
    if (r.code == 0) {
      // On success the output is the two keychain PASS lines, then the tool's path line when one
      // is linked, then the row's tail.
      const std::string at = r.claude_mode ? "claude CLI at " + (d.fixture / ".local/bin/claude").string() + "\n" : "";
      EXPECT_EQ(ran.out, keychain_ok + at + r.expected_tail);
    } else {
      EXPECT_EQ(ran.out, r.expected);
    }
    // The test item never stays behind (unless removing it is what failed).
    if (std::string(r.security_fault) != "delete") {
      // kc_get with the self-test service and account must find nothing left behind.
      EXPECT_FALSE(llm::kc_get(kSelftestService, kSelftestAccount));
    }
  }
}

}  // namespace
}  // namespace dravelle::app
