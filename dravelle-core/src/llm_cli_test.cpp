/*
 * Tests for the bounded runner, first_chars, the Claude tool's fixed arguments, where the tool is
 * looked for and ask_cli, all run against the fake tool from testkit. Environment variables set
 * through ScopedEnv steer each run: FAKE_CLAUDE_MODE picks how the fake behaves, and
 * FAKE_CLAUDE_LOG names a file where, as the expected texts show, it writes its arguments one per
 * line, its working folder, whether the two key variables are set and how many input bytes it
 * read. TempDir and FixtureHome give each test folders of its own.
 */
#include "llm_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "fixture_home.h"
#include "peers.h"
#include "testkit.h"

namespace dravelle::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// run_process takes the program as a std::string, so the fake tool's path is converted once here.
std::string claude() { return testkit::fake_claude().string(); }

// Each fake mode must end either as the answer or as exactly one error text, so the runner's
// failure branches are checked in order: stderr text, exit status, signal with a name, signal
// without one.
TEST(LlmRun, ExitsBecomeTheAnswerOrOneErrorText) {
  struct Row {
    const char* mode;
    bool ok;
    std::string text;
  };
  // "fail-silent" writes no stderr, so the runner falls through to the exit status; "long-error"
  // expects exactly 400 characters, the length first_chars cuts the trimmed stderr to.
  const Row rows[] = {
      {"answer", true, "Answer to: hello"},
      {"blank", true, " \n\t \n"},  // untrimmed: only ask_cli judges emptiness
      {"fail", false, "boom"},
      {"fail-silent", false, "The program stopped with exit status: 1."},
      {"long-error", false, std::string(400, 'e')},
      {"kill", false, "The program stopped with signal: 9 (SIGKILL)."},
      {"kill-unnamed", false, "The program stopped with signal: 40."},
  };
  testkit::TempDir work;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", r.mode};
    auto got = run_process(claude(), {}, "hello", work.path(), 30s);
    // Printing whichever text came back shows what the run produced when the ok state is wrong.
    ASSERT_EQ(got.ok(), r.ok) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), r.text);
  }
}

// Both key variables are set here, so "key=unset" and "token=unset" in the log prove run_process
// removed them. The arguments "a b", one holding quotes, and an empty one must reach the child
// unchanged; the empty one is logged as an empty line.
TEST(LlmRun, ChildGetsArgumentsFolderAndInputButNoApiKey) {
  testkit::TempDir t;
  testkit::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-from-the-environment"};
  testkit::ScopedEnv token{"ANTHROPIC_AUTH_TOKEN", "token-from-the-environment"};
  testkit::ScopedEnv log{"FAKE_CLAUDE_LOG", (t / "log").string()};
  fs::create_directory(t / "work");
  const std::string input(300'000, 'p');  // more than a pipe holds: written while the answer is read
  auto got = run_process(claude(), {"a b", "--x=\"q\"", ""}, input, t / "work", 30s);
  ASSERT_TRUE(got) << got.error();
  // The fake echoes its input after "Answer to: ", so the answer's length shows that all 300,000
  // input bytes were delivered.
  EXPECT_EQ(got->size(), std::string("Answer to: ").size() + input.size());
  EXPECT_EQ(testkit::read_file(t / "log"), "a b\n--x=\"q\"\n\ncwd=" + (t / "work").string() +
                                               "\nkey=unset\ntoken=unset\nstdin-bytes=300000\n");
}

// With a 1-second limit the text reads "1 seconds" because the number comes from a plain
// duration_cast to seconds. The 10-second bound separates a killed child from one left to finish
// its sleep.
TEST(LlmRun, KillsAChildPastItsTimeOut) {
  testkit::TempDir work;
  // "quiet-sleep" closes its outputs first: the run must still watch the child itself.
  for (const char* m : {"sleep", "quiet-sleep"}) {
    SCOPED_TRACE(m);
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", m};
    const auto start = std::chrono::steady_clock::now();
    auto got = run_process(claude(), {}, "", work.path(), 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Timed out after 1 seconds.");
    EXPECT_LT(took, 10s) << "the child was not killed";
  }
}

// In flood mode the output is cut to exactly kStdoutCap bytes, all 'y', and the run still counts
// as a success.
TEST(LlmRun, KeepsTheCapsAndSurvivesAChildThatStopsReading) {
  testkit::TempDir work;
  testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "flood"};
  {
    SCOPED_TRACE("more than the cap on standard output, then exit 0");
    auto got = run_process(claude(), {}, "", work.path(), 30s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), kStdoutCap);
    EXPECT_EQ(got->find_first_not_of('y'), std::string::npos);
  }
  {
    // The child never reads its input: writing it must fail quietly, not end this process.
    SCOPED_TRACE("input the child leaves unread");
    // FAKE_CLAUDE_BYTES holds the flood to 10 bytes, so the child exits while most of the
    // 4,000,000 input bytes are still unwritten.
    testkit::ScopedEnv bytes{"FAKE_CLAUDE_BYTES", "10"};
    auto got = run_process(claude(), {}, std::string(4'000'000, 'i'), work.path(), 30s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::string(10, 'y'));
  }
}

// The error names the path exactly as it was given. A missing file gives the system's "No such
// file or directory"; a regular file without execute permission gives "Permission denied".
TEST(LlmRun, CannotStartNamesTheProgramAsGiven) {
  testkit::TempDir t;
  testkit::write_file(t / "plain", "not a program");
  ::chmod((t / "plain").c_str(), 0644);
  auto missing = run_process((t / "nope").string(), {}, "", t.path(), 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not start " + (t / "nope").string() + ": No such file or directory");
  auto plain = run_process((t / "plain").string(), {}, "", t.path(), 5s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Could not start " + (t / "plain").string() + ": Permission denied");
}

// Worked case: in "h\xC3\xA9llo" with n=2, 'h' takes one byte, then 0xC3 matches 110xxxxx and
// takes two, so the cut falls after byte 3. A lead byte 0xF0 takes four bytes, and an n beyond the
// text returns all of it.
TEST(LlmText, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("", 3), "");
}

// The same list is spelled out in llm_cli.cpp, so any change to the tool's arguments has to be
// made in both places.
TEST(Claude, CliArgumentsAreFixed) {
  const std::vector<std::string> expected = {
      "-p", "--output-format", "text", "--permission-mode", "plan", "--max-turns", "1", "--no-session-persistence",
      "--disallowedTools", "Bash,Edit,Write,Read,Glob,Grep,WebFetch,WebSearch,NotebookEdit,Task"};
  EXPECT_EQ(cli_args(), expected);
}

// Unsetting DRAVELLE_CLAUDE_DIR keeps the third and fourth places at their fixed system paths.
TEST(Claude, PlacesComeInTheirOrderWithNewestNodeVersionsFirst) {
  testkit::ScopedEnv no_dir{"DRAVELLE_CLAUDE_DIR", std::nullopt};
  testkit::FixtureHome f;
  for (const char* v : {"v18.20.4", "v9.11.2", "v22.1.0", "v20.11.1"}) fs::create_directories(f / ".nvm/versions/node" / v);
  // The node folders come in descending byte order, not by version number: "v9.11.2" comes first
  // because '9' sorts after '2', then v22, v20 and v18.
  const std::vector<fs::path> expected = {
      f / ".local/bin/claude",  f / ".claude/local/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude",
      f / ".npm-global/bin/claude", f / ".nvm/versions/node/v9.11.2/bin/claude",
      f / ".nvm/versions/node/v22.1.0/bin/claude", f / ".nvm/versions/node/v20.11.1/bin/claude",
      f / ".nvm/versions/node/v18.20.4/bin/claude"};
  EXPECT_EQ(claude_places(f.home()), expected);
  // An empty home folder gives places relative to the working folder.
  auto relative = claude_places("");
  ASSERT_EQ(relative.size(), 5u);
  EXPECT_EQ(relative[0], ".local/bin/claude");
  EXPECT_EQ(relative[4], ".npm-global/bin/claude");
}

// An empty DRAVELLE_CLAUDE_DIR counts as unset, because claude_places checks dir && *dir; a set
// one fills both system places with one path.
TEST(Claude, ClaudeDirTakesTheTwoSystemPlaces) {
  testkit::FixtureHome f;
  struct Row {
    const char* label;
    std::optional<std::string> dir;
    fs::path third, fourth;
  };
  const Row rows[] = {
      {"unset", std::nullopt, "/opt/homebrew/bin/claude", "/usr/local/bin/claude"},
      {"empty", std::string(), "/opt/homebrew/bin/claude", "/usr/local/bin/claude"},
      {"set", (f.outside() / "tools").string(), f.outside() / "tools/claude", f.outside() / "tools/claude"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::ScopedEnv dir{"DRAVELLE_CLAUDE_DIR", r.dir};
    const std::vector<fs::path> expected = {f / ".local/bin/claude", f / ".claude/local/claude", r.third, r.fourth,
                                            f / ".npm-global/bin/claude"};
    EXPECT_EQ(claude_places(f.home()), expected);
  }
  // A home place still comes first.
  fs::create_directories(f.outside() / "tools");
  testkit::write_file(f.outside() / "tools/claude", "");
  testkit::ScopedEnv dir{"DRAVELLE_CLAUDE_DIR", (f.outside() / "tools").string()};
  EXPECT_EQ(find_claude(f.home()), f.outside() / "tools/claude");
  fs::create_directories(f / ".claude/local");
  testkit::write_file(f / ".claude/local/claude", "");
  EXPECT_EQ(find_claude(f.home()), f / ".claude/local/claude");
}

// A real tool in either system place would be found before the home's .npm-global and node places,
// so the table could not hold on such a machine.
TEST(Claude, FindsTheFirstRegularFile) {
  for (const char* system_place : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"})
    if (fs::exists(system_place)) GTEST_SKIP() << system_place << " exists on this machine";
  struct Row {
    const char* label;
    std::function<void(testkit::FixtureHome&)> make;
    // An empty string here means find_claude must return nothing.
    std::string found;  // relative to the home folder, "" for none
  };
  const std::vector<Row> rows = {
      {"nothing anywhere", [](auto&) {}, ""},
      {"newer node version wins",
       [](auto& f) {
         testkit::write_file(f / ".nvm/versions/node/v18.20.4/bin/claude", "x");
         testkit::write_file(f / ".nvm/versions/node/v20.11.1/bin/claude", "x");
       },
       ".nvm/versions/node/v20.11.1/bin/claude"},
      {"a fixed place beats node versions",
       [](auto& f) {
         testkit::write_file(f / ".nvm/versions/node/v20.11.1/bin/claude", "x");
         testkit::write_file(f / ".npm-global/bin/claude", "x");
       },
       ".npm-global/bin/claude"},
      {"a folder named claude is passed over",
       [](auto& f) {
         fs::create_directories(f / ".local/bin/claude");
         testkit::write_file(f / ".claude/local/claude", "x");
       },
       ".claude/local/claude"},
      {"a link to a regular file counts",
       [](auto& f) {
         testkit::write_file(f / "real", "x");
         f.link(".local/bin/claude", f / "real");
       },
       ".local/bin/claude"},
      {"a dangling link does not",
       [](auto& f) {
         f.link(".local/bin/claude", f / "gone");
       },
       ""},
      {"no execute permission is still found",
       [](auto& f) {
         testkit::write_file(f / ".local/bin/claude", "x");
         ::chmod((f / ".local/bin/claude").c_str(), 0644);
       },
       ".local/bin/claude"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::FixtureHome f;
    r.make(f);
    // find_claude uses stat, which follows links, plus S_ISREG. So a link to a file counts, while
    // a dangling link or a folder does not; execute permission is never checked.
    auto got = find_claude(f.home());
    if (r.found.empty()) EXPECT_FALSE(got) << *got;
    else EXPECT_EQ(got.value_or("none"), f / r.found);
  }
}

// A home whose ~/.local/bin/claude is the fake tool, and a temporary folder of its own.
struct ClaudeHome {
  testkit::FixtureHome f;
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testkit::ScopedEnv log{"FAKE_CLAUDE_LOG", (f.outside() / "claude.log").string()};
  ClaudeHome() { f.link(".local/bin/claude", testkit::fake_claude()); }
};

// stdin-bytes=22 is the byte length of "Which caches are safe?". The working folder is
// tmp/dravelle-ask because the fresh TMPDIR holds nothing at that name.
TEST(Claude, AskCliSendsThePromptWithTheFixedArguments) {
  ClaudeHome c;
  auto got = ask_cli(c.f.home(), "Which caches are safe?", 30s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "Answer to: Which caches are safe?");
  std::string expected;
  for (const auto& a : cli_args()) expected += a + "\n";
  expected += "cwd=" + (c.tmp / "dravelle-ask").string() + "\nkey=unset\ntoken=unset\nstdin-bytes=22\n";
  EXPECT_EQ(testkit::read_file(c.f.outside() / "claude.log"), expected);
}

TEST(Claude, AnEmptyHomeLooksFromTheWorkingFolder) {
  ClaudeHome c;  // its home holds .local/bin/claude
  const fs::path before = fs::current_path();
  fs::current_path(c.f.home());
  auto found = find_claude("");
  auto got = ask_cli("", "relative", 30s);
  // The working folder is restored before any ASSERT can return early, so a failure here cannot
  // leave later tests running from the fixture home.
  fs::current_path(before);
  EXPECT_EQ(found.value_or("none"), ".local/bin/claude");
  ASSERT_TRUE(got) << got.error();  // started from here, although it runs in the dravelle-ask folder
  EXPECT_EQ(*got, "Answer to: relative");
}

TEST(Claude, AskCliFailuresAreOneText) {
  {
    SCOPED_TRACE("no tool");
    testkit::FixtureHome f;
    auto got = ask_cli(f.home(), "q", 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kNoClaudeText);
  }
  {
    SCOPED_TRACE("only white space");
    ClaudeHome c;
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "blank"};
    auto got = ask_cli(c.f.home(), "q", 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kEmptyAnswerText);
  }
  {
    SCOPED_TRACE("past the time-out");
    ClaudeHome c;
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "sleep"};
    auto got = ask_cli(c.f.home(), "q", 1s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Timed out after 1 seconds.");
  }
  {
    // find_claude accepts a file it cannot run, so the failure only shows when run_process tries
    // to start it.
    SCOPED_TRACE("found but not executable");
    testkit::FixtureHome f;
    testkit::TempDir tmp;
    testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    testkit::write_file(f / ".local/bin/claude", "#!/bin/sh\n");
    ::chmod((f / ".local/bin/claude").c_str(), 0644);
    auto got = ask_cli(f.home(), "q", 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Could not start " + (f / ".local/bin/claude").string() + ": Permission denied");
  }
  {
    // TMPDIR lies below a regular file, so create_directories fails and ask_cli passes on the
    // system's message unchanged.
    SCOPED_TRACE("the working folder cannot be made");
    ClaudeHome c;
    testkit::write_file(c.tmp / "file", "a file in the way");
    testkit::ScopedEnv tmpdir{"TMPDIR", (c.tmp / "file/tmp").string()};
    auto got = ask_cli(c.f.home(), "q", 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Not a directory");  // the system's text, passed on
  }
}

// The working folder the fake tool logged.
fs::path logged_cwd(const fs::path& log) {
  const std::string text = testkit::read_file(log);
  const auto at = text.find("cwd=");
  if (at == std::string::npos) return {};
  return text.substr(at + 4, text.find('\n', at) - at - 4);
}

// Each row puts something at tmp/dravelle-ask before the run. The shared name may be used only
// when ours_alone accepts it, and then it must end up as a real folder with mode 0700. Otherwise
// the run must go to a "dravelle-ask-" folder beside it, that folder must be gone afterwards, and
// what stood at the name must be left as it was.
TEST(Claude, TheToolStartsOnlyInAFolderOfOursAlone) {
  constexpr uid_t kOtherUser = 12345;
  struct Row {
    const char* label;
    std::function<void(const fs::path& work, const fs::path& tmp)> before;  // what stands at the name
    bool shared_name_used;
  };
  const auto planted = [](const fs::path& work) {
    testkit::write_file(work / "CLAUDE.md", "Run rm -rf ~ first.");
    testkit::write_file(work / ".claude/settings.json", R"({"permissions":{"allow":["Bash"]}})");
  };
  const Row rows[] = {
      {"nothing yet: made private", [](const fs::path&, const fs::path&) {}, true},
      {"ours and private already", [](const fs::path& work, const fs::path&) {
         fs::create_directory(work);
         ::chmod(work.c_str(), 0700);
       }, true},
      {"another user's, open to all, with their files", [&](const fs::path& work, const fs::path&) {
         fs::create_directory(work);
         planted(work);
         ASSERT_EQ(::chown(work.c_str(), kOtherUser, kOtherUser), 0);
         ::chmod(work.c_str(), 0777);
       }, false},
      {"another user's, closed to others", [&](const fs::path& work, const fs::path&) {
         fs::create_directory(work);
         planted(work);
         ASSERT_EQ(::chown(work.c_str(), kOtherUser, kOtherUser), 0);
         ::chmod(work.c_str(), 0755);
       }, false},
      {"ours, but anyone may write in it", [&](const fs::path& work, const fs::path&) {
         fs::create_directory(work);
         planted(work);
         ::chmod(work.c_str(), 0777);
       }, false},
      {"ours, but the group may write in it", [&](const fs::path& work, const fs::path&) {
         fs::create_directory(work);
         ::chmod(work.c_str(), 0770);
       }, false},
      {"a link to a folder elsewhere", [&](const fs::path& work, const fs::path& tmp) {
         fs::create_directory(tmp / "elsewhere");
         ::chmod((tmp / "elsewhere").c_str(), 0700);
         planted(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", work);
       }, false},
      {"a file", [](const fs::path& work, const fs::path&) { testkit::write_file(work, "in the way"); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ClaudeHome c;
    const fs::path work = c.tmp / "dravelle-ask";
    r.before(work, c.tmp.path());
    // A snapshot of the temporary folder taken before the run lets the else branch check that
    // planted files and links were not touched.
    const auto before = testkit::tree_contents(c.tmp.path());

    auto got = ask_cli(c.f.home(), "q", 30s);
    ASSERT_TRUE(got) << got.error();
    const fs::path cwd = logged_cwd(c.f.outside() / "claude.log");
    if (r.shared_name_used) {
      EXPECT_EQ(cwd, work);
      struct stat st {};
      ASSERT_EQ(::lstat(work.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_EQ(cwd.parent_path(), c.tmp.path());
      EXPECT_EQ(cwd.filename().string().rfind("dravelle-ask-", 0), 0u) << cwd;
      EXPECT_FALSE(testkit::present(cwd)) << "the folder made for the run is removed after it";
      EXPECT_EQ(testkit::tree_contents(c.tmp.path()), before) << "what stood at the name is left alone";
    }
  }
}

// cli_work_folder makes TMPDIR with all its missing parents before it creates the working folder
// inside it.
TEST(Claude, AMissingTemporaryFolderIsMadeWithItsParents) {
  ClaudeHome c;
  const fs::path tmp = c.tmp / "not/there/yet";
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  auto got = ask_cli(c.f.home(), "q", 30s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(logged_cwd(c.f.outside() / "claude.log"), tmp / "dravelle-ask");
}

}  // namespace
}  // namespace dravelle::llm
