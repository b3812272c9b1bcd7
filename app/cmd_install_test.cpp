/*
 * Tests the install commands by making the running program appear to lie inside a bundle made in
 * the fixture home. Desk points the tools directory at testkit's platform folder and, when
 * destroyed, clears the program-path override so later tests see the real program again. ExitWatch
 * replaces the shell's exit hook, so a test can wait for the exit that the detached thread asks
 * for. d.opened() shows what the open tool was asked to start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bundle.h"
#include "cmd_install.h"
#include "env.h"
#include "fixture_home.h"
#include "store.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;

// The shared desk, with the fixed tools pointed at the stand-ins too.
struct Desk : testing::Desk {
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
  ~Desk() { testing::override_program_path(std::nullopt); }
  // Makes a bundle in the home's `folder` and the running program look as if it lay in it; answers the bundle.
  fs::path run_from_bundle_in(const std::string& folder) {
    const auto bundle = testkit::make_bundle(fixture / folder);
    // The override names the executable inside Contents/MacOS, so classify treats the made bundle
    // as the running one.
    testing::override_program_path(bundle / "Contents" / "MacOS" / "dravelle");
    return bundle;
  }
};

// Records the exit the shell is asked for, from whatever thread asks.
struct ExitWatch {
  // -1 means no exit asked for yet; it is atomic because the exit thread writes it.
  std::atomic<int> code{-1};
  explicit ExitWatch(Harness& h) {
    // The hook captures this, so the watch must outlive any thread that may call it.
    h.ctx.exit_app = [this](int c) { code = c; };
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (code < 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return code >= 0;
  }
};

TEST(InstallCommands, DevelopmentBuildHasNothingToMove) {
  Desk d;
  Harness h;
  // This test program lies in no bundle.
  auto st = h.call("install_state");
  ASSERT_TRUE(st) << st.error();
  // The whole dump is compared, fixing both the field order and the null bundle.
  EXPECT_EQ(st->dump(), R"({"location":"development","bundle":null,"dest_dir":")" +
                            install::pick_dest_dir(d.fixture.home()).string() +
                            R"(","can_trash_original":false,"prompt":false})");
  EXPECT_EQ(Harness::error_of(h.call("install_move", {{"trashOriginal", false}})),
            "This copy of the app is not an installed app, so it cannot be moved.");
  EXPECT_EQ(Harness::error_of(h.call("relaunch")), "Reopen is only possible from the installed app.");
  // Without trashOriginal the argument check fails before anything else runs.
  EXPECT_EQ(Harness::error_of(h.call("install_move")),
            "invalid args `trashOriginal` for command `install_move`: command install_move missing required key trashOriginal");
  EXPECT_EQ(d.opened(), "");
}

TEST(InstallCommands, OfferIsMadeUntilKept) {
  Desk d;
  const auto app = d.run_from_bundle_in("Downloads");
  Harness h;
  auto st = h.call("install_state");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["location"], "elsewhere");
  EXPECT_EQ((*st)["bundle"], app.string());
  // A bundle in Downloads may have its original trashed after the move.
  EXPECT_EQ((*st)["can_trash_original"], true);
  EXPECT_EQ((*st)["prompt"], true);

  auto kept = h.call("install_keep");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->is_null());
  EXPECT_EQ(store::load_settings(data_dir()).apps_prompt, "kept");
  auto after = h.call("install_state");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["location"], "elsewhere");
  // Keeping changes only the offer: the location still reads elsewhere.
  EXPECT_EQ((*after)["prompt"], false);
}

TEST(InstallCommands, AlreadyInApplicationsIsNotMoved) {
  Desk d;
  const auto app = d.run_from_bundle_in("Applications");
  Harness h;
  auto st = h.call("install_state");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["location"], "in_applications");
  EXPECT_EQ((*st)["prompt"], false);
  EXPECT_EQ((*st)["can_trash_original"], false);
  EXPECT_EQ(Harness::error_of(h.call("install_move", {{"trashOriginal", true}})), "The app is already in Applications.");
  EXPECT_TRUE(fs::exists(app));
}

TEST(InstallCommands, MoveInstallsTidiesStartsTheNewCopyAndExits) {
  Desk d;
  if (install::pick_dest_dir(d.fixture.home()) != d.fixture / "Applications")
    GTEST_SKIP() << "this machine has a writable /Applications; the test installs only into its own home";
  const auto app = d.run_from_bundle_in("Downloads");
  // Unsigned bundles fail the signature check during install, as the next test shows, so this one
  // is signed first.
  ASSERT_TRUE(testkit::sign_bundle(app));
  Harness h;
  ExitWatch exit(h);
  auto a = h.call("install_move", {{"trashOriginal", true}});
  ASSERT_TRUE(a) << a.error();
  const std::string dest = (d.fixture / "Applications" / "Dravelle.app").string();
  // replaced is null because nothing lay at the destination beforehand.
  EXPECT_EQ(a->dump(), R"({"dest":")" + dest + R"(","replaced":null})");
  EXPECT_TRUE(fs::exists(fs::path(dest) / "Contents" / "MacOS" / "dravelle"));
  // The original went to the Trash through Finder, not deleted.
  EXPECT_FALSE(fs::exists(app));
  EXPECT_TRUE(fs::exists(d.fixture / ".Trash" / "Dravelle.app"));
  // Read right after the answer, while the exit thread is still in its 900 ms wait.
  EXPECT_EQ(exit.code, -1) << "the answer comes before the exit";
  ASSERT_TRUE(exit.wait());
  EXPECT_EQ(exit.code, 0);
  // opened() lists each open's arguments separated by tabs, one line per call.
  EXPECT_EQ(d.opened(), "-n\t" + dest + "\n");
}

TEST(InstallCommands, FailedMoveKeepsRunningAndTouchesNothing) {
  Desk d;
  const auto app = d.run_from_bundle_in("Downloads");  // not signed
  Harness h;
  ExitWatch exit(h);
  auto a = h.call("install_move", {{"trashOriginal", true}});
  // rfind at position 0 returning 0 means the error starts with that text.
  EXPECT_EQ(Harness::error_of(a).rfind("The copy did not pass the signature check, so it was not installed: ", 0), 0u)
      << Harness::error_of(a);
  EXPECT_TRUE(fs::exists(app / "Contents" / "MacOS" / "dravelle"));
  // Two seconds is well past the 900 plus 600 ms an exit thread would need, so no exit means none
  // was started.
  EXPECT_FALSE(exit.wait(std::chrono::seconds(2)));
  EXPECT_EQ(d.opened(), "");
}

TEST(InstallCommands, RelaunchStartsTheBundleAgainThenExits) {
  Desk d;
  const auto app = d.run_from_bundle_in("Applications");
  Harness h;
  ExitWatch exit(h);
  auto a = h.call("relaunch");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  ASSERT_TRUE(exit.wait());
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(d.opened(), "-n\t" + app.string() + "\n");
}

TEST(PermStatusBundle, NamesTheRunningBundle) {
  Desk d;
  const auto app = d.run_from_bundle_in("Downloads");
  Harness h;
  auto a = h.call("perm_status");
  ASSERT_TRUE(a) << a.error();
  // perm_status names the bundle through the same current_bundle() override.
  EXPECT_EQ((*a)["bundle"], app.string());
}

}  // namespace
}  // namespace dravelle::app
