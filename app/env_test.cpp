/*
 * Tests that home() and data_dir() follow the HOME variable and nothing else, and that now() reads
 * the same epoch clock as std::time.
 */
#include "env.h"

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;

// Each case sets HOME only for its own scope. An unusable value gives an empty home, so data_dir()
// is then just the relative suffix with no folder in front.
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

TEST(AppEnv, NowIsTheEpochClock) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto n = now();
  EXPECT_GE(n, before);
  EXPECT_LE(n, static_cast<std::uint64_t>(std::time(nullptr)));
}

}  // namespace
}  // namespace dravelle::app
