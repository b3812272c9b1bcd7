/*
 * Tests undo_entries and selftest_trash on a real temporary folder tree, with the fake Trasher and
 * Mover from the test kit standing in for Finder. Each test builds a Fixture whose home is a
 * symlink to a real folder holding a .Trash. It writes files into that Trash as if a clean had
 * moved them and builds JournalEntry values pointing at them. It then checks the restored and
 * failed lists, the calls the fakes recorded and what ends up on disk. Table-driven tests give
 * every row its own fresh Fixture, so no row sees another row's files.
 */
#include "undo.h"

#include <gtest/gtest.h>

#include <regex>

#include "testkit.h"
#include "trash_fakes.h"

namespace dravelle {
namespace {

namespace fs = std::filesystem;
using testkit::FakeMover;
using testkit::FakeTrasher;
using testkit::read_file;
using testkit::write_file;

// The home folder is handed over through a link, as when HOME names a
// linked folder: protection must hold for both spellings.
struct Fixture {
  // Declared first because the members below are initialised from it, and members are built in
  // declaration order.
  testkit::TempDir tmp;
  fs::path real_home = tmp / "real-home";
  fs::path home = tmp / "home";
  // Spelled through the link, so every landing place the tests record goes through the linked
  // home, while the protection rows also try the real spelling.
  fs::path trash = home / ".Trash";

  // The .Trash is made under the real folder before the link exists; afterwards anything written
  // through home lands in real_home.
  Fixture() {
    fs::create_directories(real_home / ".Trash");
    fs::create_symlink(real_home, home);
  }

  // Puts `content` in the Trash under `name` and returns the entry for it.
  JournalEntry trashed(const std::string& original, const std::string& name, const std::string& content,
                       const std::string& item_id = "free|x") {
    // Entries made here carry no device or inode, and the rows show that undo accepts such
    // entries; with_identity adds one when a row needs it.
    write_file(trash / name, content);
    return JournalEntry{original, item_id, (trash / name).string(), 0};
  }
};

// Repeats the text kept in undo.cpp, so the identity rows fail if the two ever differ.
const std::string kNotTheOne = "The item in the Trash is no longer the one that was moved.";

// The entry with the identity of what stands at `at` now.
JournalEntry with_identity(JournalEntry e, const fs::path& at) {
  // EXPECT rather than ASSERT: googletest's ASSERT macros only work in functions returning void,
  // and this one returns the entry.
  const auto id = identity_of(at);
  EXPECT_TRUE(id.has_value()) << at;
  if (id) {
    e.dev = id->first;
    e.ino = id->second;
  }
  return e;
}

// The entries are listed oldest first and undo walks them from the back, so C is expected first;
// "B 2" checks that the mover gets the recorded Trash path rather than one rebuilt from the
// original name.
TEST(Undo, PutsEntriesBackNewestFirst) {
  Fixture fx;
  const std::vector<JournalEntry> entries = {
      fx.trashed("~/w/A", "A", "a"),
      fx.trashed("~/w/B", "B 2", "b"),  // landed under another name
      fx.trashed("~/w/C", "C", "c"),
  };
  FakeMover mover;
  const UndoResult r = undo_entries(fx.home, entries, fx.trash, mover);
  EXPECT_EQ(r.restored, (std::vector<std::string>{"~/w/C", "~/w/B", "~/w/A"}));
  EXPECT_TRUE(r.failed.empty());
  ASSERT_EQ(mover.calls.size(), 3u);
  // Each recorded call is (trashed, original), with "~/w/C" expanded against fx.home, so the
  // destination keeps the linked spelling.
  EXPECT_EQ(mover.calls[0], std::make_pair(fx.trash / "C", fx.home / "w/C"));
  EXPECT_EQ(mover.calls[1], std::make_pair(fx.trash / "B 2", fx.home / "w/B"));
  EXPECT_EQ(mover.calls[2], std::make_pair(fx.trash / "A", fx.home / "w/A"));
  // The fake mover really moves files, and ~/w did not exist beforehand, so these reads also show
  // that check_entry made the missing folder.
  EXPECT_EQ(read_file(fx.home / "w/A"), "a");
  EXPECT_EQ(read_file(fx.home / "w/B"), "b");
  EXPECT_EQ(read_file(fx.home / "w/C"), "c");
}

// Each row trips exactly one check in check_entry and expects that check's own text; several rows
// rely on the order of the checks, because an earlier check would answer first.
TEST(Undo, EachCheckRefusesWithItsOwnText) {
  struct Row {
    const char* label;
    std::function<JournalEntry(Fixture&)> entry;
    std::string reason;  // "" when it goes back
  };
  const std::string unity = "unity-project-library|~/Documents/Game/Library";
  const std::vector<Row> rows = {
      {"no landing place recorded",
       [](Fixture& fx) {
         auto e = fx.trashed("~/w/x", "x", "x");
         // The empty landing place is the first check, so the file written into the Trash is never
         // looked at.
         e.trashed = "";
         return e;
       },
       "No exact Trash location was recorded. Use Put Back in Finder."},
      {"dot-dot in the landing place",
       [](Fixture& fx) {
         write_file(fx.home / "w/other", "o");
         // This path lexically leaves the Trash and names a real file; the expected "Unsafe path"
         // text shows that the dot-dot check answers before the in-Trash check does.
         return JournalEntry{"~/w/x", "i", (fx.trash / "../w/other").string(), 0};
       },
       "Unsafe path in the history."},
      {"dot-dot in the original", [](Fixture& fx) { return fx.trashed("~/w/../x", "x", "x"); },
       "Unsafe path in the history."},
      {"landing place outside the Trash",
       [](Fixture& fx) {
         write_file(fx.home / "w/elsewhere", "e");
         return JournalEntry{"~/w/x", "i", (fx.home / "w/elsewhere").string(), 0};
       },
       "That item is not in the Trash folder."},
      {"sibling folder named like the Trash",
       [](Fixture& fx) {
         // ".Trash2" starts with the same characters as ".Trash", so at_or_below has to compare
         // whole path components and not raw text to refuse it.
         write_file(fx.home / ".Trash2/x", "e");
         return JournalEntry{"~/w/x", "i", (fx.home / ".Trash2/x").string(), 0};
       },
       "That item is not in the Trash folder."},
      {"the Trash folder itself", [](Fixture& fx) { return JournalEntry{"~/w/x", "i", fx.trash.string(), 0}; },
       "That item is not in the Trash folder."},
      {"the Trash folder with a final slash",
       [](Fixture& fx) { return JournalEntry{"~/w/x", "i", fx.trash.string() + "/", 0}; },
       "That item is not in the Trash folder."},
      {"original place taken",
       [](Fixture& fx) {
         // The Trash item stays where it is, because the refusal comes before any move.
         write_file(fx.home / "w/x", "new");
         return fx.trashed("~/w/x", "x", "old");
       },
       "Something already exists at the original location."},
      {"original place holds a dangling link",
       [](Fixture& fx) {
         // check_entry uses symlink_status, so a link to nothing still counts as taken, although a
         // check that follows links would find nothing there.
         fs::create_directories(fx.home / "w");
         fs::create_symlink(fx.home / "nowhere", fx.home / "w/x");
         return fx.trashed("~/w/x", "x", "old");
       },
       "Something already exists at the original location."},
      {"protected folder", [](Fixture& fx) { return fx.trashed("~/Documents/x", "x", "x"); },
       "The original location is in a protected folder."},
      {"protected file place", [](Fixture& fx) { return fx.trashed("~/.docker/config.json", "c", "x"); },
       "The original location is in a protected folder."},
      {"protected folder through the real home",
       [](Fixture& fx) { return fx.trashed((fx.real_home / ".ssh/id").string(), "id", "x"); },
       "The original location is in a protected folder."},
      {"Unity project Library",
       [&](Fixture& fx) {
         // The file is_unity_library looks for; together with the Unity item id and the folder
         // name Library, it lets this entry back into the protected ~/Documents.
         write_file(fx.home / "Documents/Game/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 1");
         return fx.trashed("~/Documents/Game/Library", "Library", "cache", unity);
       },
       ""},
      {"Unity Library without its project file",
       [&](Fixture& fx) {
         // Only the folder exists and the file does not, so is_regular_file is false and the
         // protection still applies.
         fs::create_directories(fx.home / "Documents/Game/ProjectSettings");
         return fx.trashed("~/Documents/Game/Library", "Library", "cache", unity);
       },
       "The original location is in a protected folder."},
      {"Unity id for a folder not named Library",
       [&](Fixture& fx) {
         // The project file exists, but the filename test wants exactly "Library".
         write_file(fx.home / "Documents/Game/ProjectSettings/ProjectVersion.txt", "v");
         return fx.trashed("~/Documents/Game/Temp", "Temp", "cache", unity);
       },
       "The original location is in a protected folder."},
      {"Library of a project under another rule",
       [](Fixture& fx) {
         write_file(fx.home / "Documents/Game/ProjectSettings/ProjectVersion.txt", "v");
         // An item id under another prefix does not get the Unity exception, even with the project
         // file in place.
         return fx.trashed("~/Documents/Game/Library", "Library", "cache", "user-caches|~/Documents/Game/Library");
       },
       "The original location is in a protected folder."},
      {"recorded identity found at the landing place",
       [](Fixture& fx) { return with_identity(fx.trashed("~/w/x", "x", "x"), fx.trash / "x"); }, ""},
      {"another item took the Trash name since",
       [](Fixture& fx) {
         // The identity is taken from the first file; the replacement is written under another
         // name and renamed over "x", so it is a different inode standing at the recorded Trash
         // name.
         auto e = with_identity(fx.trashed("~/w/x", "x", "moved by the clean"), fx.trash / "x");
         write_file(fx.trash / "other", "landed later under a freed name");
         fs::rename(fx.trash / "other", fx.trash / "x");
         return e;
       },
       kNotTheOne},
      {"half an identity",
       [](Fixture& fx) {
         auto e = with_identity(fx.trashed("~/w/x", "x", "x"), fx.trash / "x");
         // Keeps the device but drops the inode; the row expects a refusal, not the treatment
         // given to an entry with no identity at all.
         e.ino.reset();
         return e;
       },
       kNotTheOne},
      {"original folder cannot be made",
       [](Fixture& fx) {
         // A regular file at ~/w makes create_directories fail; this check comes last, so every
         // earlier check passes first.
         write_file(fx.home / "w", "a file where the folder was");
         return fx.trashed("~/w/x", "x", "x");
       },
       "Could not re-create the original folder."},
  };
  // SCOPED_TRACE attaches the row label to any failure, and the new Fixture keeps each row's files
  // apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    const JournalEntry e = row.entry(fx);
    FakeMover mover;
    const UndoResult r = undo_entries(fx.home, {e}, fx.trash, mover);
    // A refused entry must never reach the mover, because check_entry returns its reason before
    // put_back is called.
    if (row.reason.empty()) {
      EXPECT_EQ(r.restored, std::vector<std::string>{e.original});
      EXPECT_TRUE(r.failed.empty());
      EXPECT_EQ(mover.calls.size(), 1u);
    } else {
      EXPECT_TRUE(r.restored.empty());
      ASSERT_EQ(r.failed.size(), 1u);
      EXPECT_EQ(r.failed[0].first, e.original);
      EXPECT_EQ(r.failed[0].second, row.reason);
      EXPECT_TRUE(mover.calls.empty());
    }
  }
}

// Puts back whatever stands at the Trash name once another thing has taken it.
class SwappingMover : public Mover {
 public:
  // Replaces the item at the Trash name and then moves whatever stands there, which is what
  // undo_entries sees when something is swapped in between its check and the move.
  Status put_back(const fs::path& trashed, const fs::path& original) const override {
    // Made before the old one goes, so it cannot get the freed inode number.
    write_file(trashed.parent_path() / "newcomer", "swapped in while Finder worked");
    fs::rename(trashed.parent_path() / "newcomer", trashed);
    // The newcomer arrives at the original place, so the identity check made after the move finds
    // an item that does not match the entry.
    fs::rename(trashed, original);
    return {};
  }
};

// The entry carries the identity of the first file, so the newcomer fails the after-move check and
// undo_entries renames it back to the Trash name.
TEST(Undo, ThingSwappedInWhileMovingBackGoesBackToTheTrash) {
  Fixture fx;
  const JournalEntry e = with_identity(fx.trashed("~/w/x", "x", "moved by the clean"), fx.trash / "x");
  fs::create_directories(fx.home / "w");
  const UndoResult r = undo_entries(fx.home, {e}, fx.trash, SwappingMover());
  EXPECT_TRUE(r.restored.empty());
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].second, kNotTheOne);
  // Nothing is left at the original place, and the Trash name holds the newcomer again.
  EXPECT_FALSE(fs::exists(fx.home / "w/x"));
  EXPECT_EQ(read_file(fx.trash / "x"), "swapped in while Finder worked");
}

// The same mover is used for both calls; on the second call the Trash names are empty, so
// identity_of finds nothing there and the "already exists" check is the one that refuses.
TEST(Undo, SecondUndoIsRefusedAndChangesNothing) {
  Fixture fx;
  const std::vector<JournalEntry> entries = {fx.trashed("~/w/A", "A", "a"), fx.trashed("~/w/B", "B", "b")};
  FakeMover mover;
  ASSERT_EQ(undo_entries(fx.home, entries, fx.trash, mover).restored.size(), 2u);

  const UndoResult again = undo_entries(fx.home, entries, fx.trash, mover);
  EXPECT_TRUE(again.restored.empty());
  ASSERT_EQ(again.failed.size(), 2u);
  for (const auto& [original, reason] : again.failed)
    EXPECT_EQ(reason, "Something already exists at the original location.") << original;
  // Two calls in total show that the second undo never reached the mover.
  EXPECT_EQ(mover.calls.size(), 2u);
  EXPECT_EQ(read_file(fx.home / "w/A"), "a");
}

// Two missing levels: create_directories on the parent makes both.
TEST(Undo, RecreatesTheOriginalFolderWhenItWasDeleted) {
  Fixture fx;
  const JournalEntry e = fx.trashed("~/gone/deeper/x", "x", "content");
  ASSERT_FALSE(fs::exists(fx.home / "gone"));
  FakeMover mover;
  const UndoResult r = undo_entries(fx.home, {e}, fx.trash, mover);
  EXPECT_EQ(r.restored, std::vector<std::string>{"~/gone/deeper/x"});
  EXPECT_EQ(read_file(fx.home / "gone/deeper/x"), "content");
}

// A FakeMover built with an error text fails every put_back with that text; the failures still
// come newest first.
TEST(Undo, MoverErrorsAreListedAndTheRestStillGoesBack) {
  Fixture fx;
  const std::vector<JournalEntry> entries = {fx.trashed("~/w/A", "A", "a"), fx.trashed("~/w/B", "B", "b")};
  FakeMover mover("It is no longer in the Trash (emptied or moved).");
  const UndoResult r = undo_entries(fx.home, entries, fx.trash, mover);
  EXPECT_TRUE(r.restored.empty());
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0], std::make_pair(std::string("~/w/B"), std::string("It is no longer in the Trash (emptied or moved).")));
  EXPECT_EQ(r.failed[1].first, "~/w/A");

  // One bad entry in the middle stops nothing.
  Fixture fx2;
  std::vector<JournalEntry> mixed = {fx2.trashed("~/w/A", "A", "a"), fx2.trashed("~/w/B", "B", "b"),
                                     fx2.trashed("~/w/C", "C", "c")};
  // Only the middle entry loses its landing place, so its refusal leaves both neighbours to go
  // back in newest-first order.
  mixed[1].trashed = "";
  FakeMover ok;
  const UndoResult m = undo_entries(fx2.home, mixed, fx2.trash, ok);
  EXPECT_EQ(m.restored, (std::vector<std::string>{"~/w/C", "~/w/A"}));
  ASSERT_EQ(m.failed.size(), 1u);
  EXPECT_EQ(m.failed[0].first, "~/w/B");
}

// Lists the throwaway folders by the prefix selftest_trash uses; the error_code form gives an
// empty list instead of throwing when the folder is missing.
std::vector<fs::path> selftest_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("Dravelle-selftest-")) out.push_back(it->path());
  return out;
}

// Checks the four step names and notes and that the round trip leaves nothing behind:
// selftest_trash deletes the restored folder, so Caches has no throwaway folder and the Trash is
// empty.
TEST(SelftestTrash, FullRoundTripPassesFourStepsAndTidiesUp) {
  Fixture fx;
  FakeTrasher trasher(fx.trash);
  FakeMover mover;
  const std::vector<Step> steps = selftest_trash(fx.home, trasher, mover, fx.trash);

  ASSERT_EQ(steps.size(), 4u);
  const std::vector<std::string> names = {"Create a throwaway folder", "Move it to the Trash",
                                          "Learn exactly where it landed", "Put it back with Undo"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(steps[i].name, names[i]);
    EXPECT_TRUE(steps[i].pass) << steps[i].name << ": " << steps[i].note;
  }
  EXPECT_TRUE(std::regex_match(steps[0].note, std::regex("~/Library/Caches/Dravelle-selftest-[0-9]+")))
      << steps[0].note;
  EXPECT_EQ(steps[1].note, "moved");
  ASSERT_EQ(trasher.calls.size(), 1u);
  // The fake trasher lands the folder as its own name plus ".1", and this note is the landing
  // place selftest_trash read back.
  EXPECT_EQ(steps[2].note, (fx.trash / (trasher.calls[0].filename().string() + ".1")).string());
  EXPECT_EQ(steps[3].note, "restored");
  ASSERT_EQ(mover.calls.size(), 1u);
  // Undo must send the folder back to the exact place it was trashed from.
  EXPECT_EQ(mover.calls[0].second, trasher.calls[0]);

  EXPECT_TRUE(selftest_folders(fx.home / "Library/Caches").empty());
  EXPECT_TRUE(fs::is_empty(fx.trash));
  // ordered_json keeps the keys in the order to_json sets them: name, pass, note.
  EXPECT_EQ(jsonr::dump(nlohmann::ordered_json(steps[1])), R"({"name":"Move it to the Trash","pass":true,"note":"moved"})");
}

// Each row makes the trasher or mover fail in one way and checks where the run stops;
// left_in_trash counts the Trash entries afterwards.
TEST(SelftestTrash, StopsEarlyAndReportsTheFailingStep) {
  struct Row {
    const char* label;
    FakeTrasher::Mode mode;
    std::optional<std::string> mover_error;
    std::size_t steps;
    std::vector<bool> passes;
    std::string last_note;
    std::size_t left_in_trash;  // the throwaway folder stays there after an early stop
  };
  // With no landing place the run stops after three steps and the folder stays in the Trash; when
  // the trasher fails, selftest_trash removes the folder itself; a landing place outside the Trash
  // is refused by the undo checks; a failing mover leaves the folder in the Trash.
  const std::string no_place = "Finder did not report the location, so Undo falls back to Put Back in Finder";
  const std::vector<Row> rows = {
      {"no landing place", FakeTrasher::Mode::NoPlace, std::nullopt, 3, {true, true, false}, no_place, 1},
      {"Trasher fails", FakeTrasher::Mode::Fail, std::nullopt, 2, {true, false}, "Finder said no", 0},
      {"lands outside the Trash", FakeTrasher::Mode::LandElsewhere, std::nullopt, 4, {true, true, false, false},
       "That item is not in the Trash folder.", 0},
      {"Mover fails", FakeTrasher::Mode::Land, "Finder could not put it back: nope", 4, {true, true, true, false},
       "Finder could not put it back: nope", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture fx;
    FakeTrasher trasher(fx.trash, row.mode);
    FakeMover mover(row.mover_error);
    const std::vector<Step> steps = selftest_trash(fx.home, trasher, mover, fx.trash);
    ASSERT_EQ(steps.size(), row.steps);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].pass, row.passes[i]) << steps[i].name;
    EXPECT_EQ(steps.back().note, row.last_note);
    // In every row the throwaway folder has left Caches, either moved away or removed.
    EXPECT_TRUE(selftest_folders(fx.home / "Library/Caches").empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(fx.trash), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(row.left_in_trash));
  }
}

TEST(SelftestTrash, UnwritableCachesIsOneFailedStep) {
  Fixture fx;
  // A regular file named Library makes it impossible to create Library/Caches, so write_probe
  // fails and the run stops before the trasher is called.
  write_file(fx.home / "Library", "a file, not a folder");
  FakeTrasher trasher(fx.trash);
  FakeMover mover;
  const std::vector<Step> steps = selftest_trash(fx.home, trasher, mover, fx.trash);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "Create a throwaway folder");
  EXPECT_FALSE(steps[0].pass);
  EXPECT_EQ(steps[0].note, "could not write in ~/Library/Caches");
  EXPECT_TRUE(trasher.calls.empty());
}

}  // namespace
}  // namespace dravelle
