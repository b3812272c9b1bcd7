/*
 * Tests for open_vantrel, each run through Harness against a Desk. Each test lays out a fixture
 * tree, calls the command and compares d.opened() with the path or page address it expects.
 * d.opened() is the text of everything the command opened, with a newline after each entry.
 */
#include "cmd_vantrel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_vantrel.h"
#include "test_desk.h"
#include "test_harness.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;
using testing::Desk;
using testing::Harness;

// The whole error text expected when no bundle is found and nothing answers on the page's port.
const std::string kNotFound =
    "Vantrel was not found. Open it yourself (or install it), then paste the prompt into a chat.";

TEST(OpenVantrel, OpensTheUsersOwnCopy) {
  Desk d;
  const fs::path bundle = d.fixture / "Applications" / "Orvanta Vantrel.app";
  fs::create_directories(bundle / "Contents");
  Harness h;
  auto a = h.call("open_vantrel");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  // The command answers null, and the bundle is opened under the path it was given, followed by a
  // newline.
  EXPECT_EQ(d.opened(), bundle.string() + "\n");
}

TEST(OpenVantrel, FollowsALinkToTheBundle) {
  Desk d;
  const fs::path real = d.fixture.tree("Elsewhere/Orvanta Vantrel.app", 0);
  d.fixture.link("Applications/Orvanta Vantrel.app", real);
  Harness h;
  ASSERT_TRUE(h.call("open_vantrel"));
  // The path of the link itself is what gets opened, not the folder it points to.
  EXPECT_EQ(d.opened(), (d.fixture / "Applications" / "Orvanta Vantrel.app").string() + "\n");
}

TEST(OpenVantrel, LocalPageOnlyWhenSomethingAnswers) {
  Desk d;
  // A plain file at the bundle's path is not taken for the bundle, so the command moves on to the
  // local page.
  testkit::write_file(d.fixture / "Applications" / "Orvanta Vantrel.app", "a file, not a bundle");
  Harness h;
  // Kept past the server's scope so the second call can aim at a port that has just closed.
  std::uint16_t closed = 0;
  {
    testkit::FakeVantrel page;
    closed = page.port();
    testkit::ScopedEnv port("DRAVELLE_VANTREL_PAGE_PORT", std::to_string(page.port()));
    auto a = h.call("open_vantrel");
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_null());
  }
  const std::string page_line = "http://127.0.0.1:" + std::to_string(closed) + "/\n";
  EXPECT_EQ(d.opened(), page_line);
  // The server is gone: nothing answers on its port any more.
  testkit::ScopedEnv port("DRAVELLE_VANTREL_PAGE_PORT", std::to_string(closed));
  // With no bundle and nothing on the port, the answer is the not-found text, and nothing new is
  // opened: d.opened() still holds only the page line.
  EXPECT_EQ(Harness::error_of(h.call("open_vantrel")), kNotFound);
  EXPECT_EQ(d.opened(), page_line);
}

TEST(OpenVantrel, MissingOpenToolIsTheSystemsText) {
  Desk d;
  fs::create_directories(d.fixture / "Applications" / "Orvanta Vantrel.app");
  testkit::TempDir empty;
  // With PATH set to an empty folder, `open` cannot start, so the system's own text comes back and
  // nothing is recorded.
  testkit::ScopedEnv path("PATH", empty.path().string());
  Harness h;
  const std::string err = Harness::error_of(h.call("open_vantrel"));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(d.opened(), "");
}

}  // namespace
}  // namespace dravelle::app
