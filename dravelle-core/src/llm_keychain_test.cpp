#include "llm_keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "peers.h"
#include "process.h"
#include "testkit.h"

namespace dravelle::llm {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "sk-ant-api03-Abc_def-0123456789xyz";

// A home of its own with the security stand-in behind the tool seam, logging every run's arguments.
struct KeychainDesk {
  testkit::TempDir t;
  testkit::ScopedEnv home{"HOME", t.path().string()};
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
  testkit::ScopedEnv log{"DRAVELLE_FAKE_SECURITY_LOG", (t / "security.log").string()};
  testkit::ScopedEnv faults{"DRAVELLE_FAKE_SECURITY_FAIL", std::nullopt};

  fs::path store() const { return t / ".local/share/dravelle-keychain-standin"; }
  std::string runs() const { return fs::exists(t / "security.log") ? testkit::read_file(t / "security.log") : ""; }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Keychain, SavesTheTrimmedKeyWithoutItEverStandingInAnArgumentList) {
  KeychainDesk d;
  testkit::ArgvWatch watch(kKey);
  ASSERT_TRUE(keychain_set("  " + kKey + " \n"));
  EXPECT_TRUE(keychain_has());
  auto got = kc_get(kKeyService, kKeyAccount);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kKey);
  // Saving again replaces the item.
  const std::string other(40, 'Z');
  ASSERT_TRUE(keychain_set(other));
  EXPECT_EQ(kc_get(kKeyService, kKeyAccount).value(), other);
  EXPECT_EQ(watch.finish(), std::vector<std::string>{});
  EXPECT_GT(watch.scans(), 0u);
  const std::string runs = d.runs();
  EXPECT_EQ(runs.find(kKey), std::string::npos) << runs;
  EXPECT_EQ(runs.find(other), std::string::npos) << runs;
  EXPECT_NE(runs.find("-i\n"), std::string::npos) << "the save goes through the tool's own input";
  EXPECT_EQ(mode_of(d.store()), 0700u);
  EXPECT_EQ(mode_of(d.store() / "items.json"), 0600u);
}

TEST(Keychain, RefusesKeysOfTheWrongFormBeforeRunningAnything) {
  struct Row {
    const char* label;
    std::string key;
  };
  const Row rows[] = {
      {"19 characters", std::string(19, 'a')},
      {"a plus sign", "sk-ant-0123456789+abcdefgh"},
      {"301 characters", std::string(301, 'a')},
      {"a space inside", "sk-ant-0123456789 abcdefgh"},
      {"a quote inside", "sk-ant-0123456789\"abcdefgh"},
      {"a line end inside", "sk-ant-01234\n56789abcdefgh"},
      {"a non-ASCII letter", "sk-ant-0123456789abcd\xC3\xA9"},
      {"empty", ""},
  };
  KeychainDesk d;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto s = keychain_set(r.key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kBadKeyText);
  }
  EXPECT_EQ(d.runs(), "");
  EXPECT_TRUE(valid_key(std::string(20, 'a')));
  EXPECT_TRUE(valid_key(" " + std::string(300, '_') + "\t"));
}

TEST(Keychain, ASaveThatDoesNotReadBackFailsWithoutASecondSaveByArgument) {
  for (const char* fault : {"add", "garble", "find"}) {
    SCOPED_TRACE(fault);
    KeychainDesk d;
    testkit::ScopedEnv faults{"DRAVELLE_FAKE_SECURITY_FAIL", fault};
    auto s = keychain_set(kKey);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kReadBackText);
    const std::string runs = d.runs();
    EXPECT_EQ(runs.find(kKey), std::string::npos) << runs;
    EXPECT_EQ(runs.find("add-generic-password"), std::string::npos) << "no save with the key as an argument";
  }
}

// When the save run itself fails nothing was saved: its own error is the answer.
TEST(Keychain, ASaveRunThatFailsAnswersItsOwnError) {
  struct Row {
    const char* label;
    std::function<void(KeychainDesk&)> setup;
    std::function<std::string(const KeychainDesk&)> expected;
  };
  std::optional<testkit::ScopedEnv> env;
  const Row rows[] = {
      {"no tool at all", [&](KeychainDesk& d) { env.emplace("DRAVELLE_TOOLS_DIR", (d.t / "no-tools").string()); },
       [](const KeychainDesk& d) {
         return "Could not start " + (d.t / "no-tools/security").string() + ": No such file or directory";
       }},
      {"the tool cannot find its store", [&](KeychainDesk&) { env.emplace("HOME", std::nullopt); },
       [](const KeychainDesk&) { return std::string("security (stand-in): HOME is not set"); }},
      {"the tool refuses a damaged store",
       [&](KeychainDesk& d) { testkit::write_file(d.store() / "items.json", "{\"half"); },
       [](const KeychainDesk&) { return std::string("security (stand-in): the store is damaged"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    KeychainDesk d;
    r.setup(d);
    auto s = keychain_set(kKey);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), r.expected(d));
    env.reset();
    EXPECT_FALSE(keychain_has());
  }
}

TEST(Keychain, ReadingAndClearing) {
  KeychainDesk d;
  {
    SCOPED_TRACE("nothing saved");
    auto got = kc_get(kKeyService, kKeyAccount);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kNoKeySavedText);
    EXPECT_FALSE(keychain_has());
    EXPECT_TRUE(keychain_clear()) << "could not be found counts as cleared";
  }
  {
    SCOPED_TRACE("saved, then cleared; other items stay");
    ASSERT_TRUE(keychain_set(kKey));
    ASSERT_TRUE(kc_set("com.orvanta.dravelle.selftest", "t", std::string(25, 'k')));
    ASSERT_TRUE(keychain_clear());
    EXPECT_FALSE(keychain_has());
    EXPECT_EQ(kc_get("com.orvanta.dravelle.selftest", "t").value(), std::string(25, 'k'));
  }
  {
    SCOPED_TRACE("a saved value not of the key form");
    auto added = proc::run((testkit::platform_dir() / "security").string(),
                           {"add-generic-password", "-s", std::string(kKeyService), "-a", std::string(kKeyAccount),
                            "-w", "short"});
    ASSERT_TRUE(added && added->success());
    EXPECT_EQ(kc_get(kKeyService, kKeyAccount).value(), "short");
    EXPECT_FALSE(keychain_has());
  }
  {
    SCOPED_TRACE("the tool refuses a delete");
    testkit::ScopedEnv faults{"DRAVELLE_FAKE_SECURITY_FAIL", "delete"};
    auto s = keychain_clear();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "security: SecKeychainItemDelete: The keychain is read-only.");
  }
  {
    SCOPED_TRACE("a locked keychain reads as no key");
    testkit::ScopedEnv faults{"DRAVELLE_FAKE_SECURITY_FAIL", "find"};
    EXPECT_EQ(kc_get(kKeyService, kKeyAccount).error(), kNoKeySavedText);
  }
  {
    SCOPED_TRACE("no tool at all");
    testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", (d.t / "no-tools").string()};
    EXPECT_EQ(kc_get(kKeyService, kKeyAccount).error(), "No such file or directory");
    EXPECT_EQ(keychain_clear().error(), "No such file or directory");
    EXPECT_FALSE(keychain_has());
  }
}

}  // namespace
}  // namespace dravelle::llm
