#include "cmd_llm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "env.h"
#include "llm_keychain.h"
#include "peers.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

using nlohmann::json;
using testing::Harness;

const std::string kKey = "sk-ant-api03-Cmd_key-0123456789abc";

// The command desk with the keychain stand-in behind the tool seam, logging its runs.
struct Desk : testing::Desk {
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
  testkit::ScopedEnv security_log{"DRAVELLE_FAKE_SECURITY_LOG", log_path("security.log").string()};
  testkit::ScopedEnv faults{"DRAVELLE_FAKE_SECURITY_FAIL", std::nullopt};

  void save_settings(bool api_enabled, bool consent_api) {
    store::Settings s = store::load_settings(data_dir());
    s.api_enabled = api_enabled;
    s.consent_api = consent_api;
    s.consent_cli = true;  // an unrelated consent that must stay
    ASSERT_TRUE(store::save_settings(data_dir(), s));
  }
};

TEST(ApiKeyCommands, SaveTurnsApiModeOnAndAsksForTheConsentAgain) {
  Desk d;
  Harness h;
  d.save_settings(false, true);
  testkit::ArgvWatch watch(kKey);
  auto a = h.call("api_key_save", {{"key", " " + kKey + "\n"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  auto s = store::load_settings(data_dir());
  EXPECT_TRUE(s.api_enabled);
  EXPECT_FALSE(s.consent_api);
  EXPECT_TRUE(s.consent_cli);
  EXPECT_TRUE(llm::keychain_has());
  EXPECT_EQ(watch.finish(), std::vector<std::string>{});
  EXPECT_EQ(d.log_text("security.log").find(kKey), std::string::npos);
  // The key is in no file of the home folder but the stand-in's store.
  for (const auto& [rel, content] : testkit::tree_contents(d.fixture.home())) {
    if (rel.rfind(".local/share/dravelle-keychain-standin/", 0) == 0) continue;
    EXPECT_EQ(content.find(kKey), std::string::npos) << rel;
  }
}

TEST(ApiKeyCommands, FailuresLeaveTheSettingsAlone) {
  struct Row {
    const char* label;
    json args;
    const char* fault;
    std::string error;
    bool no_tool = false;
  };
  const std::vector<Row> rows = {
      {"no key", json::object(), nullptr,
       "invalid args `key` for command `api_key_save`: command api_key_save missing required key key"},
      {"a key that is a number", {{"key", 5}}, nullptr, "invalid args `key` for command `api_key_save`: "},
      {"a key of the wrong form", {{"key", "short+key"}}, nullptr, llm::kBadKeyText},
      {"the keychain does not read it back", {{"key", kKey}}, "add", llm::kReadBackText},
      {"no keychain tool", {{"key", kKey}}, nullptr, "Could not start ", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Desk d;
    Harness h;
    d.save_settings(false, true);
    std::optional<testkit::ScopedEnv> fault;
    if (r.fault) fault.emplace("DRAVELLE_FAKE_SECURITY_FAIL", r.fault);
    std::optional<testkit::ScopedEnv> tools;
    if (r.no_tool) tools.emplace("DRAVELLE_TOOLS_DIR", d.log_path("no-tools").string());
    auto a = h.call("api_key_save", r.args);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().substr(0, r.error.size()), r.error);
    auto s = store::load_settings(data_dir());
    EXPECT_FALSE(s.api_enabled);
    EXPECT_TRUE(s.consent_api);
  }
}

TEST(ApiKeyCommands, AKeychainToolThatRepeatsItsInputNeverShowsTheKey) {
  Desk d;
  Harness h;
  // A keychain tool that fails and quotes what it was given, the key among it.
  testkit::TempDir tools;
  testkit::write_file(tools / "security", "#!/bin/sh\necho \"could not run: $*\" >&2\ncat >&2\nexit 1\n");
  std::filesystem::permissions(tools / "security", std::filesystem::perms::owner_all);
  testkit::ScopedEnv seam("DRAVELLE_TOOLS_DIR", tools.path().string());
  auto a = h.call("api_key_save", {{"key", kKey}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().find(kKey), std::string::npos) << a.error();
  EXPECT_NE(a.error().find("-w [API key]"), std::string::npos) << a.error();
}

TEST(ApiKeyCommands, ClearForgetsTheKeyAndTurnsApiModeOff) {
  Desk d;
  Harness h;
  {
    SCOPED_TRACE("nothing saved yet");
    d.save_settings(true, true);
    auto a = h.call("api_key_clear", json::object());
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_null());
    auto s = store::load_settings(data_dir());
    EXPECT_FALSE(s.api_enabled);
    EXPECT_FALSE(s.consent_api);
  }
  {
    SCOPED_TRACE("a saved key");
    ASSERT_TRUE(h.call("api_key_save", {{"key", kKey}}));
    d.save_settings(true, true);
    ASSERT_TRUE(h.call("api_key_clear", json::object()));
    EXPECT_FALSE(llm::keychain_has());
    EXPECT_FALSE(store::load_settings(data_dir()).api_enabled);
  }
  {
    SCOPED_TRACE("the keychain refuses");
    ASSERT_TRUE(h.call("api_key_save", {{"key", kKey}}));
    testkit::ScopedEnv fault{"DRAVELLE_FAKE_SECURITY_FAIL", "delete"};
    auto a = h.call("api_key_clear", json::object());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "security: SecKeychainItemDelete: The keychain is read-only.");
    EXPECT_TRUE(store::load_settings(data_dir()).api_enabled) << "settings untouched";
  }
}

}  // namespace
}  // namespace dravelle::app
