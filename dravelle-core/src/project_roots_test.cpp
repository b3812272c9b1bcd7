/*
 * Tests that stored project folders are checked again each time they are used. The first test
 * covers the accepted forms, their normalization and order, and the reasons for refused ones. The
 * second sets up a home that looks like a Unity project and stores a root that reaches the home
 * through "..". It then checks that neither the scan nor the clean acts on the home's Library
 * through that root.
 */
#include "project_roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "clean.h"
#include "fixture_home.h"
#include "rules.h"
#include "scan.h"
#include "testkit.h"
#include "trash_fakes.h"

namespace dravelle {
namespace {

namespace fs = std::filesystem;

TEST(ProjectRoots, StoredFoldersPassTheChecksOfAddingOrAreListedWithTheReason) {
  testkit::FixtureHome fx;
  fx.tree("Projects", 0);
  fx.tree("Code/Games", 0);
  fx.link("Linked", fx / "Code");
  fx.tree(fx.outside() / "elsewhere", 0);
  const CheckedRoots r = check_project_roots(
      fx.home(), {"~/Projects", "~/Projects/..", "~/Projects/../Code/Games", "~/Linked", (fx.outside() / "elsewhere").string(),
                  "~/nowhere", "~/Projects", "~"});
  // "~/Projects/../Code/Games" becomes "~/Code/Games", and "~/Linked" resolves through its link to
  // "~/Code". The second "~/Projects" is dropped, leaving three usable roots in first-seen order.
  EXPECT_EQ(r.usable, (std::vector<std::string>{"~/Projects", "~/Code/Games", "~/Code"}));
  std::vector<std::pair<std::string, std::string>> problems;
  for (const auto& p : r.problems) problems.emplace_back(p.path, p.reason);
  const std::string home_itself = "Pick a folder inside your home folder, not the home folder itself.";
  // Both "~/Projects/.." and "~" reach the home itself, so they share one reason.
  EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{
                          {"~/Projects/..", home_itself},
                          {(fx.outside() / "elsewhere").string(), "Project folders must be inside your home folder."},
                          {"~/nowhere", "That folder does not exist."},
                          {"~", home_itself},
                      }));
}

// A hand-edited settings file names the home folder itself as a project
// folder, and the home looks like a Unity project: its Library would be offered.
TEST(ProjectRoots, HomeReachedThroughDotDotIsNeitherScannedNorCleaned) {
  testkit::FixtureHome fx;
  fx.tree("Projects", 0);
  fx.unity_project(".", 100);
  // A file under the protected Keychains folder whose survival shows at the end that nothing under
  // Library was moved.
  fx.tree("Library/Keychains", 1, 1000, 100);
  const std::vector<std::string> stored = {"~/Projects/.."};
  auto rules = dravelle::rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  std::atomic<bool> cancel{false};

  auto report = scan_with(fx.home(), *rules, ScanOptions{stored}, [](const Progress&) {}, cancel);
  ASSERT_TRUE(report.ok()) << report.error();
  // The scan must offer no Unity Library item through a root that reaches the home.
  for (const Item& i : report->items) EXPECT_NE(i.rule, "unity-project-library") << i.path;

  // A hand-built report naming ~/Library, so that execute_with's own checks are tested rather than
  // the scan's output.
  Report planted;
  Item library;
  library.id = "unity-project-library|~/Library";
  library.rule = "unity-project-library";
  library.path = "~/Library";
  library.size_bytes = 1000;
  planted.items.push_back(library);
  Options o;
  o.project_roots = stored;
  o.max_bytes = kMaxBytes;
  o.max_items = kMaxItems;
  // FakeTrasher records calls instead of moving files; no calls and the surviving file together
  // show nothing was trashed.
  const testkit::FakeTrasher trasher(fx.outside() / "bin");
  const RunResult run =
      execute_with(fx.home(), *rules, planted, {library.id}, o, trasher, [](const ExecProgress&) {}, cancel);
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.outcomes[0].status, "refused");
  EXPECT_TRUE(trasher.calls.empty());
  EXPECT_TRUE(fs::exists(fx / "Library/Keychains/f0"));
}

}  // namespace
}  // namespace dravelle
