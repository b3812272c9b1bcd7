/*
 * Tests system_open against whichever `open` PATH finds first. With path_with_standins first on
 * PATH, the `open` found writes one line per call to the file named by DRAVELLE_OPEN_LOG, with the
 * arguments joined by tabs. Other tests put their own script first on PATH, or an empty folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "system_open.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

TEST(SystemOpen, HandsTheArgumentsOverAsTheyAre) {
  testkit::TempDir tmp;
  testkit::ScopedEnv path("PATH", testkit::path_with_standins());
  testkit::ScopedEnv log("DRAVELLE_OPEN_LOG", (tmp / "open.log").string());
  // Spaces, quotes, `;` and `$( )` reach the log unchanged, so the arguments are passed to `open`
  // as they are and no shell splits or expands them.
  ASSERT_TRUE(system_open({"-R", "/a path/with 'quotes'; and $(no shell)"}));
  ASSERT_TRUE(system_open({"https://example.invalid/?q=1&r=2"}));
  EXPECT_EQ(testkit::read_file(tmp / "open.log"),
            "-R\t/a path/with 'quotes'; and $(no shell)\nhttps://example.invalid/?q=1&r=2\n");
}

TEST(SystemOpen, ExitStatusIsNotLookedAt) {
  testkit::ScopedEnv path("PATH", testkit::path_with_standins());
  // The log variable is unset and the bundle path does not exist. Whatever that `open` exits with,
  // the call still succeeds, because only starting it counts.
  testkit::ScopedEnv log("DRAVELLE_OPEN_LOG", std::nullopt);
  EXPECT_TRUE(system_open({"-n", "/no/such/bundle.app"}));
}

TEST(SystemOpen, ReturnsOnceOpenEndsNotWhenWhatItStartedDoes) {
  testkit::TempDir tmp;
  testkit::Gate gate;
  // An `open` that leaves something running with its outputs, as a browser it starts would.
  testkit::write_file(tmp / "bin/open", "#!/bin/sh\n(" + gate.wait_script() + ") &\nexit 0\n");
  std::filesystem::permissions(tmp / "bin/open", std::filesystem::perms::owner_all);
  testkit::ScopedEnv path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
  // The call runs on its own thread so a hang shows up as the 60 s limit running out. The gate is
  // released either way, so the child always ends.
  auto call = std::async(std::launch::async, [] { return system_open({"https://example.invalid/"}); });
  const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate.release();
  EXPECT_TRUE(returned) << "the call waited for what open started";
  EXPECT_TRUE(call.get());
}

TEST(SystemOpen, MissingToolIsTheSystemsErrorText) {
  testkit::TempDir empty;
  // PATH holds only an empty folder, so `open` cannot be found and the call has to fail with a
  // non-empty error text.
  testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = system_open({"https://example.invalid/"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace dravelle::app
