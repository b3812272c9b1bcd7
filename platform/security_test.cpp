// The keychain stand-in answers the subcommands, outputs and exit codes the app relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "process.h"
#include "testkit.h"

namespace {

struct Ran {
  int code;
  std::string out, err;
};

Ran security(const std::vector<std::string>& args, const std::string& input = "") {
  dravelle::proc::RunOptions o;
  o.stdin_data = input;
  auto r = dravelle::proc::run((testkit::platform_dir() / "security").string(), args, o);
  EXPECT_TRUE(r) << r.error();
  return r ? Ran{r->code, r->out, r->err} : Ran{-1, "", ""};
}

const std::string kNotFound =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";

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
      {"another account is another item", {"find-generic-password", "-s", "svc", "-a", "other", "-w"}, "",
       {44, "", kNotFound}},
      {"delete", {"delete-generic-password", "-s", "svc", "-a", "acct"}, "", {0, "", ""}},
      {"gone", find_a, "", {44, "", kNotFound}},
      {"unknown command", {"dump-keychain"}, "", {2, "", "security (stand-in): unknown command dump-keychain\n"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    Ran r = security(s.args, s.input);
    EXPECT_EQ(r.code, s.expected.code);
    EXPECT_EQ(r.out, s.expected.out);
    EXPECT_EQ(r.err, s.expected.err);
  }
  struct stat st {};
  ASSERT_EQ(::stat((t / ".local/share/dravelle-keychain-standin/items.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
