// The keychain stand-in answers the subcommands, outputs and exit codes the app relies on.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "testkit.h"

// Passed to posix_spawn, so each tool started by start_security gets this process's current
// environment, including the HOME the test has set.
extern char** environ;

namespace {

struct Ran {
  int code;
  std::string out, err;
};

// Runs the built tool from platform_dir with `input` on standard input. A run that cannot start
// fails the test through EXPECT_TRUE and returns code -1 with empty output, so the step's own
// comparisons fail as well.
Ran security(const std::vector<std::string>& args, const std::string& input = "") {
  dravelle::proc::RunOptions o;
  o.stdin_data = input;
  auto r = dravelle::proc::run((testkit::platform_dir() / "security").string(), args, o);
  EXPECT_TRUE(r) << r.error();
  return r ? Ran{r->code, r->out, r->err} : Ran{-1, "", ""};
}

// Includes the line end that follows the message on standard error.
const std::string kNotFound =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";

// The steps share one store in a fresh HOME and run in order, so each step depends on the ones
// before it. For example, "found" passes only because "add by argument" stored "one".
TEST(SecurityStandIn, KeepsGenericPasswordsPerServiceAndAccount) {
  testkit::TempDir t;
  testkit::ScopedEnv home{"HOME", t.path().string()};
  const std::vector<std::string> find_a = {"find-generic-password", "-s", "svc", "-a", "acct", "-w"};
  struct Step {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    Ran expected;
  };
  // In the -i step that fails, the delete exits 44 and the add with -U still runs. The run's
  // status stays 44, which is why the next step finds "three".
  const std::vector<Step> steps = {
      {"missing item", find_a, "", {44, "", kNotFound}},
      {"delete of a missing item", {"delete-generic-password", "-s", "svc", "-a", "acct"}, "", {44, "", kNotFound}},
      {"add by argument", {"add-generic-password", "-s", "svc", "-a", "acct", "-l", "L", "-w", "one"}, "", {0, "", ""}},
      {"found", find_a, "", {0, "one\n", ""}},
      {"add again without -U",
       {"add-generic-password", "-s", "svc", "-a", "acct", "-w", "two"},
       "",
       {45, "", "security: SecKeychainItemCreateFromContent: The specified item already exists in the keychain.\n"}},
      {"add on standard input, label quoted",
       {"-i"},
       "add-generic-password -U -s svc -a acct -l \"My label\" -w two\n",
       {0, "", ""}},
      {"replaced", find_a, "", {0, "two\n", ""}},
      {"standard input: a failing command is the exit status, the rest still runs",
       {"-i"},
       "delete-generic-password -s nope -a acct\nadd-generic-password -U -s svc -a acct -w three\n",
       {44, "", kNotFound}},
      {"replaced after the failure", find_a, "", {0, "three\n", ""}},
      {"another account is another item", {"find-generic-password", "-s", "svc", "-a", "other", "-w"}, "",
       {44, "", kNotFound}},
      {"delete", {"delete-generic-password", "-s", "svc", "-a", "acct"}, "", {0, "", ""}},
      {"gone", find_a, "", {44, "", kNotFound}},
      {"unknown command", {"dump-keychain"}, "", {2, "", "security (stand-in): unknown command dump-keychain\n"}},
  };
  // SCOPED_TRACE attaches the step's label to any failing expectation inside this iteration.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    Ran r = security(s.args, s.input);
    EXPECT_EQ(r.code, s.expected.code);
    EXPECT_EQ(r.out, s.expected.out);
    EXPECT_EQ(r.err, s.expected.err);
  }
  // Deleting the last item leaves the store file in place, so its mode can still be checked here.
  struct stat st {};
  ASSERT_EQ(::stat((t / ".local/share/dravelle-keychain-standin/items.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Starts the stand-in with `args` without waiting for it; -1 when it cannot start.
pid_t start_security(const std::vector<std::string>& args) {
  // argv[0] is the tool's full path. posix_spawn does not search PATH, so a[0] must be a path.
  std::vector<std::string> argv = {(testkit::platform_dir() / "security").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers point into the strings of `argv`, which stays alive until the spawn call has
  // returned.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) == 0 ? pid : -1;
}

// Returns -1 when the tool never started or waitpid fails. A run killed by a signal reports 128
// plus the signal number.
int exit_code(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Several tools change the store at once, round after round: each adds its own
// item while another deletes the previous round's first item. Every add and
// delete that exits 0 must be in the store at the end.
TEST(SecurityStandIn, ToolsRunningAtOnceLoseNoItem) {
  testkit::TempDir t;
  testkit::ScopedEnv home{"HOME", t.path().string()};
  testkit::ScopedEnv log{"DRAVELLE_FAKE_SECURITY_LOG", std::nullopt};
  // Forty rounds of four adds, plus one delete in each round after the first, is 199 runs. That
  // should leave 40 × 4 − 39 = 121 items.
  constexpr int kRounds = 40, kAdders = 4;
  // Names are unique for each round and adder, for example "svc-3-0".
  auto service = [](int round, int i) { return "svc-" + std::to_string(round) + "-" + std::to_string(i); };
  std::set<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> runs;
    for (int i = 0; i < kAdders; ++i) {
      runs.push_back(start_security({"add-generic-password", "-U", "-s", service(round, i), "-a", "acct", "-w", "pw"}));
      // The expected keys use the store's key form: service, a line feed, then account.
      expected.insert(service(round, i) + "\nacct");
    }
    // The item deleted here was added and waited for in the previous round, so the delete can only
    // race with this round's adds.
    if (round > 0) {
      runs.push_back(start_security({"delete-generic-password", "-s", service(round - 1, 0), "-a", "acct"}));
      expected.erase(service(round - 1, 0) + "\nacct");
    }
    // A lost item would make a later delete exit 44 here, or make the final set differ.
    for (pid_t pid : runs) ASSERT_EQ(exit_code(pid), 0) << "round " << round;
  }
  const auto items = nlohmann::json::parse(testkit::read_file(t / ".local/share/dravelle-keychain-standin/items.json"));
  std::set<std::string> stored;
  for (const auto& [key, value] : items.items()) stored.insert(key);
  EXPECT_EQ(stored, expected);
}

}  // namespace
