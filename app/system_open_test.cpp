#include <gtest/gtest.h>

#include "system_open.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

TEST(SystemOpen, HandsTheArgumentsOverAsTheyAre) {
  testkit::TempDir tmp;
  testkit::ScopedEnv path("PATH", testkit::path_with_standins());
  testkit::ScopedEnv log("DRAVELLE_OPEN_LOG", (tmp / "open.log").string());
  ASSERT_TRUE(system_open({"-R", "/a path/with 'quotes'; and $(no shell)"}));
  ASSERT_TRUE(system_open({"https://example.invalid/?q=1&r=2"}));
  EXPECT_EQ(testkit::read_file(tmp / "open.log"),
            "-R\t/a path/with 'quotes'; and $(no shell)\nhttps://example.invalid/?q=1&r=2\n");
}

TEST(SystemOpen, ExitStatusIsNotLookedAt) {
  testkit::ScopedEnv path("PATH", testkit::path_with_standins());
  testkit::ScopedEnv log("DRAVELLE_OPEN_LOG", std::nullopt);
  EXPECT_TRUE(system_open({"-n", "/no/such/bundle.app"}));
}

TEST(SystemOpen, MissingToolIsTheSystemsErrorText) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = system_open({"https://example.invalid/"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace dravelle::app
