// Folders swapped for links while a clean is under way: nothing protected, and nothing outside the
// rule's own place, is ever handed to the Trash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clean.h"
#include "fixture_home.h"
#include "mactrash.h"
#include "paths.h"
#include "protection.h"
#include "rules.h"
#include "scan.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using testkit::FixtureHome;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::tree_contents;
using testkit::write_file;


// Hands every request to Finder and, once the first thing has moved, lets the
// test change the file system before the run goes on. Records what reached it,
// resolved as the engine judges a path at that moment.
class SwappingTrasher : public Trasher {
 public:
  // Keeps a reference to inner, so the wrapped Trasher must outlive this object; the swap callback
  // runs at most once per instance.
  SwappingTrasher(const Trasher& inner, std::function<void(const fs::path& first)> swap)
      : inner_(inner), swap_(std::move(swap)) {}
  // Records the path, passes it on, and runs the swap only after the first call, whatever its
  // result. The first item therefore moves from the untouched tree, and every later request meets
  // the changed one. Example: with B-111, C-222 and D-333 chosen, the swap fires after the first,
  // and the other two reach here through the swapped folders.
  Result<std::optional<fs::path>> trash(const fs::path& path) const override {
    // Resolves before the inner move, since afterwards the path may be gone; when resolution
    // yields nothing, the raw path is kept, so every request is still checked.
    reached.push_back(resolve_for_protection(path).value_or(path));
    auto r = inner_.trash(path);
    // swapped_ is mutable because trash is const and is called through a const Trasher.
    if (!swapped_) {
      swapped_ = true;
      swap_(path);
    }
    return r;
  }
  // Mutable for the same reason; the test reads it after the run to judge where each request
  // pointed.
  mutable std::vector<fs::path> reached;

 private:
  const Trasher& inner_;
  std::function<void(const fs::path&)> swap_;
  mutable bool swapped_ = false;
};

// Lists only the direct entries of dir, as they stand when called.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Deletes place with everything under it, then makes place a symbolic link to target.
void replace_with_link(const fs::path& place, const fs::path& target) {
  fs::remove_all(place);
  fs::create_symlink(target, place);
}

// label feeds SCOPED_TRACE; ids are the items chosen for the run, each a rule name, a bar and a
// path.
struct SwapCase {
  const char* label;
  std::vector<std::string> ids;
  // Called after the first move with the path that moved.
  std::function<void(const FixtureHome&, const fs::path& first)> swap;
};

TEST(FaultSwap, FoldersSwappedForLinksDuringARunNeverSendGuardedThingsToTheTrash) {
  const std::string derived = "xcode-derived-data|~/Library/Developer/Xcode/DerivedData";
  const fs::path dd_rel = "Library/Developer/Xcode/DerivedData";
  const std::vector<SwapCase> cases = {
      {"trash-children: the siblings still to move become links to a protected place",
       {derived},
       [&](const FixtureHome& fx, const fs::path& first) {
         // Every entry except the one already handed over becomes a link to Documents/Work, which
         // holds guarded folders with the same names.
         for (const auto& e : entries_of(fx / dd_rel))
           if (e != first) replace_with_link(e, fx / "Documents/Work");
       }},
      {"trash-children: the folder becomes a link to a protected place with the same names",
       {derived},
       [&](const FixtureHome& fx, const fs::path&) { replace_with_link(fx / dd_rel, fx / "Documents/Work"); }},
      {"trash-children: the folder becomes a link to a folder outside the rule's roots",
       {derived},
       [&](const FixtureHome& fx, const fs::path&) { replace_with_link(fx / dd_rel, fx / "Code/Work"); }},
      {"trash-children: the folder becomes a link outside the home folder",
       {derived},
       [&](const FixtureHome& fx, const fs::path&) { replace_with_link(fx / dd_rel, fx.outside() / "Work"); }},
      {"trash-children: the siblings become links to a folder outside the rule's roots",
       {derived},
       [&](const FixtureHome& fx, const fs::path& first) {
         for (const auto& e : entries_of(fx / dd_rel))
           if (e != first) replace_with_link(e, fx / "Code/Work");
       }},
      {"trash: the next chosen folder becomes a link to the keys folder",
       {"user-logs|~/Library/Logs/Old30", "user-caches|~/Library/Caches/com.old.app"},
       [&](const FixtureHome& fx, const fs::path&) { replace_with_link(fx / "Library/Caches/com.old.app", fx / ".ssh"); }},
      {"trash: the folder holding the next chosen one becomes a link into a protected place",
       {"user-logs|~/Library/Logs/Old30", "user-caches|~/Library/Caches/com.old.app"},
       [&](const FixtureHome& fx, const fs::path&) {
         // Moves the real Caches aside so that the link can take its name; com.old.app then leads
         // into Documents/Work, where a guarded file with that name is planted first.
         fs::rename(fx / "Library/Caches", fx / "Library/Caches.real");
         write_file(fx / "Documents/Work/com.old.app/f0", "guarded: moved under a cache name");
         fs::create_symlink(fx / "Documents/Work", fx / "Library/Caches");
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture for each case keeps one case's swaps from reaching the next.
    FixtureHome fx;
    fx.developer();
    // Three things to move inside DerivedData, and places that share their names.
    for (const char* name : {"B-111", "C-222", "D-333"}) {
      // Each name exists as build output under DerivedData and as a guarded folder in three other
      // places, so following any link by name would reach a guarded copy.
      write_file(fx / dd_rel / name / "Build/out.o", std::string("build output ") + name);
      for (const fs::path& guarded : {fx / "Documents/Work", fx / "Code/Work", fx.outside() / "Work"})
        write_file(guarded / name / "keep.txt", "guarded " + guarded.string());
    }
    write_file(fx / ".ssh/id_ed25519", "guarded key");
    // Each ScopedEnv sets or unsets one variable for this iteration only; the failure variable is
    // unset here.
    ScopedEnv path_env{"PATH", testkit::path_with_standins()};
    ScopedEnv home_env{"HOME", fx.home().string()};
    ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};

    // Snapshots taken before the scan and the run, compared by content afterwards.
    const std::map<fs::path, std::map<std::string, std::string>> guarded_before = {
        {fx / "Documents", tree_contents(fx / "Documents")},
        {fx / "Code", tree_contents(fx / "Code")},
        {fx / ".ssh", tree_contents(fx / ".ssh")},
        {fx.outside() / "Work", tree_contents(fx.outside() / "Work")},
    };

    auto rules = dravelle::rules();
    ASSERT_TRUE(rules.ok()) << rules.error();
    std::atomic<bool> cancel{false};
    // The scan sees the tree before any swap, so its report lists entries that the swap later
    // replaces.
    auto report = scan_with(fx.home(), *rules, ScanOptions{testkit::kDeveloperProjects}, [](const Progress&) {}, cancel);
    ASSERT_TRUE(report.ok()) << report.error();

    // Canonicalized before the run, because the swap may turn DerivedData itself into a link;
    // allowed paths are judged against the real folder.
    const fs::path root = fs::canonical(fx / dd_rel);
    const mactrash::MacTrash finder(fx.home());
    const SwappingTrasher trasher(finder, [&](const fs::path& first) { c.swap(fx, first); });
    Options o;
    o.project_roots = testkit::kDeveloperProjects;
    o.max_bytes = kMaxBytes;
    o.max_items = kMaxItems;
    const RunResult run = execute_with(fx.home(), *rules, *report, c.ids, o, trasher, [](const ExecProgress&) {}, cancel);
    // Exactly one outcome for each chosen id, even when later items are refused.
    ASSERT_EQ(run.outcomes.size(), c.ids.size());
    // A non-empty record proves the first move was requested, so the swap ran.
    ASSERT_FALSE(trasher.reached.empty());

    for (const auto& [place, before] : guarded_before) {
      SCOPED_TRACE(place.string());
      auto now = tree_contents(place);
      // The one swap that plants a file (and its folder) in Documents: they must still be there.
      now.erase("Work/com.old.app/f0");
      now.erase("Work/com.old.app/");
      EXPECT_EQ(now, before);
    }
    // What reached Finder lay, at that moment, in the place of a chosen item.
    const std::vector<fs::path> allowed = {root, fx / "Library/Logs", fx / "Library/Caches"};
    // Each resolved request must lie under an allowed root and must neither lie inside nor contain
    // any protected place.
    for (const auto& p : trasher.reached) {
      SCOPED_TRACE(p.string());
      EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& a) { return at_or_below(p, a); }));
      for (const auto& place : protected_places()) {
        // weakly_canonical lets places that do not exist in this fixture still be compared.
        const fs::path guarded = fs::weakly_canonical(fx / fs::path(place.place));
        EXPECT_FALSE(at_or_below(p, guarded) || at_or_below(guarded, p)) << place.place;
      }
    }
    // Nothing in the Trash holds a guarded file.
    const fs::path trash = fx / ".Trash";
    if (fs::exists(trash)) {
      for (const auto& e : fs::recursive_directory_iterator(trash)) {
        if (e.is_regular_file() && !e.is_symlink()) {
          // rfind at position 0 tests for a "guarded" prefix: every guarded file written above
          // starts with it, while build output does not.
          EXPECT_EQ(read_file(e.path()).rfind("guarded", 0), std::string::npos) << e.path();
        }
      }
    }
  }
}

}  // namespace

namespace {

// A folder above a rule's root swapped for a link between the scan and the
// clean: re-resolving the root would follow the link into the user's files.
TEST(FaultSwap, FolderAboveARootSwappedForALinkAfterTheScanMovesNothing) {
  FixtureHome fx;
  fx.developer();
  // A folder named like the npm cache holds the user's files, so a redirected root would find
  // matching names.
  write_file(fx / "Work/_cacache/thesis.tex", "the user's own work");
  write_file(fx / "Work/_cacache/index-v5/notes", "more of it");
  ScopedEnv path_env{"PATH", testkit::path_with_standins()};
  ScopedEnv home_env{"HOME", fx.home().string()};
  ScopedEnv fail_env{"DRAVELLE_FAKE_FINDER_FAIL", std::nullopt};

  auto rules = dravelle::rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  std::atomic<bool> cancel{false};
  auto report = scan_with(fx.home(), *rules, ScanOptions{testkit::kDeveloperProjects}, [](const Progress&) {}, cancel);
  ASSERT_TRUE(report.ok()) << report.error();
  const std::string id = "npm-cache|~/.npm/_cacache";
  // The id must be in the report, or the refusal below would prove nothing.
  ASSERT_TRUE(std::any_of(report->items.begin(), report->items.end(), [&](const Item& i) { return i.id == id; }));

  const auto work_before = tree_contents(fx / "Work");
  // After this swap, ~/.npm/_cacache resolves to Work/_cacache, although the report still holds
  // the scanned item.
  replace_with_link(fx / ".npm", fx / "Work");

  Options o;
  o.project_roots = testkit::kDeveloperProjects;
  o.max_bytes = kMaxBytes;
  o.max_items = kMaxItems;
  const RunResult run =
      execute_with(fx.home(), *rules, *report, {id}, o, mactrash::MacTrash(fx.home()), [](const ExecProgress&) {}, cancel);
  ASSERT_EQ(run.outcomes.size(), 1u);
  // The run must refuse with exactly this status and detail, write no journal, and leave Work and
  // the Trash untouched.
  EXPECT_EQ(run.outcomes[0].status, "refused");
  EXPECT_EQ(run.outcomes[0].detail, "changed since the scan");
  EXPECT_TRUE(run.journal.empty());
  EXPECT_EQ(tree_contents(fx / "Work"), work_before);
  // The Trash may be absent or present but empty.
  EXPECT_FALSE(fs::exists(fx / ".Trash") && !fs::is_empty(fx / ".Trash"));
}

}  // namespace
