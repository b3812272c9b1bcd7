#include "env.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selftest_cli.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;

TEST(AppEnv, HomeAndDataFolderComeFromHome) {
  struct Case {
    const char* label;
    std::optional<std::string> value;
    fs::path home;
  } cases[] = {
      {"set", "/Users/u", "/Users/u"},
      {"unset", std::nullopt, ""},
      {"empty", "", ""},
      {"not UTF-8", "/Users/\xff", ""},
      {"UTF-8 beyond ASCII", "/Users/\xc3\xa9", "/Users/\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::ScopedEnv env("HOME", c.value);
    EXPECT_EQ(home(), c.home);
    EXPECT_EQ(data_dir(), c.home / "Library/Application Support/Dravelle");
  }
}

// Runs the test's body with the working folder moved to an empty folder.
struct InEmptyWorkingFolder {
  testkit::TempDir dir;
  fs::path before = fs::current_path();
  InEmptyWorkingFolder() { fs::current_path(dir.path()); }
  ~InEmptyWorkingFolder() { fs::current_path(before); }
  bool untouched() const { return fs::is_empty(dir.path()); }
};

TEST(AppEnv, RequireHomeAcceptsOnlyAnAbsoluteHome) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"/Users/u", true}, {"/", true}, {std::nullopt, false}, {"", false}, {"rel", false},
      {"./Users/u", false}, {"~", false}, {"/Users/\xff", false}};
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testkit::ScopedEnv env("HOME", value);
    const Status r = require_home();
    EXPECT_EQ(r.ok(), ok);
    if (!ok) {
      EXPECT_EQ(r.error(), "The home folder is not set to an absolute path.");
    }
  }
}

TEST(AppEnv, CommandsAndSelfTestsRefuseWithoutAnAbsoluteHomeAndWriteNothing) {
  using nlohmann::json;
  const std::vector<std::pair<std::string, json>> commands = {
      {"scan_disk", json::object()},
      {"clean", {{"ids", json::array({"user-caches|~/Library/Caches/x"})},
                 {"dryRun", false},
                 {"explicitYes", json::array()},
                 {"confirmLarge", true}}},
      {"undo", {{"cleanupId", "c1"}}},
      {"history", json::object()},
      {"app_info", json::object()},
      {"trash_info", json::object()},
      {"set_settings", {{"theme", "dark"}, {"welcomed", true}}},
      {"project_root_add", {{"path", "Projects"}}},
      {"project_root_remove", {{"path", "Projects"}}},
      {"perm_status", json::object()},
      {"monthly_info", json::object()},
      {"selftest", json::object()},
      {"install_state", json::object()},
      {"install_keep", json::object()},
      {"install_move", {{"trashOriginal", false}}},
      {"ai_prepare", json::object()},
      {"ai_compose", {{"kind", "plan"}}},
      {"ai_review", {{"text", "{}"}}},
      {"security_trash", {{"ids", json::array({"x"})}, {"confirm", true}}},
      {"ai_handoff_save", {{"prompt", "p"}, {"reportJson", "{}"}}},
      {"ai_handoff_plan", json::object()},
      {"ai_handoff_open", json::object()},
      {"ai_plan_poll", json::object()},
      {"ai_ask", {{"transport", "cli"}, {"kind", "plan"}}},
      {"ai_consent", {{"transport", "cli"}, {"yes", true}}},
      {"ai_transports", json::object()},
      {"api_key_save", {{"key", "sk-ant-api03-0123456789abcdefghijklmnop"}}},
      {"api_key_clear", json::object()},
  };
  const std::string refused = "The home folder is not set to an absolute path.";
  for (const std::optional<std::string>& value : std::vector<std::optional<std::string>>{std::nullopt, "", "rel"}) {
    SCOPED_TRACE("HOME " + value.value_or("unset"));
    InEmptyWorkingFolder wd;
    testkit::ScopedEnv env("HOME", value);
    testkit::ScopedEnv path("PATH", testkit::path_with_standins());
    {
      testing::Harness h;
      for (const auto& [name, args] : commands) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::Harness::error_of(h.call(name, args)), refused);
      }
    }
    std::ostringstream out, err;
    EXPECT_EQ(selftest_cli({"dravelle", "--selftest"}, out), 1);
    EXPECT_EQ(denied_selftest(out), 1);
    EXPECT_EQ(install_cli({"dravelle", "--selftest-install", "a", "b", "c"}, out, err), 1);
    EXPECT_EQ(out.str(), "FAIL " + refused + "\n" + "FAIL " + refused + "\n" + "FAIL " + refused + "\n");
    EXPECT_TRUE(wd.untouched());
  }
}

TEST(AppEnv, NowIsTheEpochClock) {
  // time() may read a coarser clock that lags behind by a tick, so the bounds
  // come from the same clock now() reads.
  auto seconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const auto before = seconds();
  const auto n = now();
  EXPECT_GE(n, before);
  EXPECT_LE(n, seconds());
  EXPECT_GT(n, static_cast<std::uint64_t>(std::time(nullptr)) - 2);  // the epoch, not another origin
}

}  // namespace
}  // namespace dravelle::app
