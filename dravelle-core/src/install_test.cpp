/*
 * Exercises the install module on real temporary folders. It covers classification and path
 * judging, the writable-folder probe, the tidy precondition, and install_bundle's copy, signature
 * check, replacement and failure paths. Tests that copy or verify hold a Tools value, so the fixed
 * tools resolve through DRAVELLE_TOOLS_DIR for the whole test. A FolderTrash in the temp folder
 * receives whatever is trashed, and trash_names lists it sorted so that it can be compared
 * exactly.
 */
#include "install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "bundle.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using dravelle::FolderTrash;
using dravelle::install::Location;
namespace install = dravelle::install;

// Points the fixed tools at the stand-ins for the life of a test.
struct Tools {
  testkit::ScopedEnv env{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
};

// Files directly inside the trash folder.
std::vector<std::string> trash_names(const fs::path& trash) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code, a missing trash folder gives an empty list instead of throwing. Sorting
  // makes the comparison independent of directory order.
  for (const auto& e : fs::directory_iterator(trash, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Install, ClassifiesWhereTheProgramLies) {
  testkit::TempDir t;
  const fs::path home = t / "home";
  // Real folders, since only a folder counts as the bundle.
  const fs::path in_home_apps = home / "Applications" / "Dravelle.app";
  const fs::path downloads = home / "Downloads" / "Dravelle.app";
  // file.app is a regular file, so classify must walk past it and find no bundle at all.
  const fs::path not_a_dir = t / "file.app";
  fs::create_directories(in_home_apps / "Contents" / "MacOS");
  fs::create_directories(downloads / "Contents" / "MacOS");
  testkit::write_file(not_a_dir, "x");
  // Two nested bundle folders check that the walk stops at the innermost one.
  fs::create_directories(t / "Outer.app" / "Inner.app" / "Contents" / "MacOS");

  struct Row {
    const char* label;
    fs::path program;
    Location location;
    std::optional<fs::path> bundle;
  };
  const Row rows[] = {
      {"home Applications", in_home_apps / "Contents/MacOS/dravelle", Location::in_applications, in_home_apps},
      {"downloads", downloads / "Contents/MacOS/dravelle", Location::elsewhere, downloads},
      {"no .app ancestor", t / "build/app/dravelle", Location::development, std::nullopt},
      {"a file named .app is no bundle", not_a_dir / "dravelle", Location::development, std::nullopt},
      {"nearest bundle wins", t / "Outer.app/Inner.app/Contents/MacOS/x", Location::elsewhere, t / "Outer.app/Inner.app"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto c = install::classify(r.program, home);
    EXPECT_EQ(c.location, r.location);
    EXPECT_EQ(c.bundle, r.bundle);
  }
  // The same home with a trailing separator still matches its Applications folder.
  EXPECT_EQ(install::classify(in_home_apps / "Contents/MacOS/dravelle", home.string() + "/").location,
            Location::in_applications);
}

TEST(Install, JudgesBundlePlaceByItsPath) {
  // Only path text is judged here, so none of these paths needs to exist.
  const fs::path home = "/Users/ana";
  struct Row {
    const char* label;
    fs::path bundle;
    Location location;
  };
  const Row rows[] = {
      {"disk image", "/Volumes/Installer/Dravelle.app", Location::disk_image},
      {"translocated beats disk image", "/Volumes/X/AppTranslocation/1234/d/Dravelle.app", Location::translocated},
      {"translocated anywhere", "/private/var/folders/AppTranslocation/A/d/Dravelle.app", Location::translocated},
      {"system Applications", "/Applications/Dravelle.app", Location::in_applications},
      {"home Applications", "/Users/ana/Applications/Dravelle.app", Location::in_applications},
      {"home Applications spelled with a double slash", "/Users/ana//Applications/Dravelle.app", Location::in_applications},
      {"a folder inside Applications", "/Applications/Tools/Dravelle.app", Location::elsewhere},
      {"another user's Applications", "/Users/bob/Applications/Dravelle.app", Location::elsewhere},
      {"Volumes without its slash", "/VolumesX/Dravelle.app", Location::elsewhere},
      {"downloads", "/Users/ana/Downloads/Dravelle.app", Location::elsewhere},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(install::location_of(r.bundle, home), r.location);
  }
  // The same rules through classify, for a real folder whose path holds the telling part.
  testkit::TempDir t;
  // classify needs a real folder, so a temp path holding an AppTranslocation part is made. It goes
  // through the same path check as the rows above.
  const fs::path trans = t / "AppTranslocation" / "X" / "d" / "Dravelle.app";
  fs::create_directories(trans / "Contents" / "MacOS");
  EXPECT_EQ(install::classify(trans / "Contents/MacOS/dravelle", t / "home").location, Location::translocated);
  // A Location converts to its bare text as a JSON string.
  nlohmann::ordered_json j = Location::in_applications;
  EXPECT_EQ(j.dump(), "\"in_applications\"");
}

TEST(Install, PicksApplicationsOnlyWhenWritable) {
  testkit::TempDir t;
  const fs::path sys = t / "Applications";
  fs::create_directories(sys);
  EXPECT_EQ(install::pick_dest_dir_from(sys, t / "home"), sys);
  EXPECT_TRUE(fs::is_empty(sys)) << "the probe folder must be removed again";

  // Missing system folder: the home folder's Applications (not created here).
  EXPECT_EQ(install::pick_dest_dir_from(t / "missing", t / "home"), t / "home" / "Applications");
  EXPECT_FALSE(fs::exists(t / "home" / "Applications"));

  // Read-only for a normal user.
  fs::permissions(sys, fs::perms(0555));
  fs::path picked;
  ASSERT_TRUE(testkit::run_without_read_override([&] { picked = install::pick_dest_dir_from(sys, t / "home"); }));
  EXPECT_EQ(picked, t / "home" / "Applications");
  // Write access is given back before the test ends.
  fs::permissions(sys, fs::perms(0755));
  // The probe name carries this process's id.
  EXPECT_EQ(install::probe_name(), ".dvl-write-test-" + std::to_string(::getpid()));
}

TEST(Install, CanTrashOriginalOnlyForARealFolderElsewhere) {
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t.path());
  // Link.app points at the real bundle. symlink_status sees the link itself, so the link is
  // refused, while gone.app does not exist at all.
  fs::create_directory_symlink(b, t / "Link.app");
  EXPECT_TRUE(install::can_trash_original(Location::elsewhere, b));
  EXPECT_FALSE(install::can_trash_original(Location::disk_image, b));
  EXPECT_FALSE(install::can_trash_original(Location::in_applications, b));
  EXPECT_FALSE(install::can_trash_original(Location::elsewhere, t / "Link.app"));
  EXPECT_FALSE(install::can_trash_original(Location::elsewhere, t / "gone.app"));
}

TEST(Install, InstallsFreshCopyAndLeavesOriginal) {
  Tools tools;
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t / "Downloads");
  // Signing first lets codesign --verify pass on the copy.
  ASSERT_TRUE(testkit::sign_bundle(b));
  FolderTrash trash(t / "Trash");
  fs::create_directories(trash.folder());

  const auto r = install::install_bundle(b, t / "dest" / "Applications", trash);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dest, (t / "dest" / "Applications" / "Dravelle.app").string());
  EXPECT_FALSE(r->replaced);
  // Same executable contents, original still in place, no staging folder left and an empty trash,
  // because there was no old copy to move.
  EXPECT_EQ(testkit::read_file(fs::path(r->dest) / "Contents/MacOS/dravelle"), testkit::read_file(b / "Contents/MacOS/dravelle"));
  EXPECT_TRUE(fs::exists(b / "Contents/MacOS/dravelle"));
  EXPECT_FALSE(fs::exists(t / "dest" / "Applications" / ".Dravelle.app.installing"));
  EXPECT_TRUE(trash_names(trash.folder()).empty());
  // An install that replaced nothing serialises replaced as null.
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j.dump(), "{\"dest\":\"" + r->dest + "\",\"replaced\":null}");
}

TEST(Install, ReplacesOldCopyAndClearsLeftOverStaging) {
  Tools tools;
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t / "Downloads", "Dravelle.app", "new");
  ASSERT_TRUE(testkit::sign_bundle(b));
  const fs::path dest = t / "Applications";
  testkit::make_bundle(dest, "Dravelle.app", "old");
  // A leftover staging folder with a partial file stands for an earlier attempt that was cut off.
  testkit::write_file(dest / ".Dravelle.app.installing" / "half-copied", "x");
  FolderTrash trash(t / "Trash");
  fs::create_directories(trash.folder());

  const auto r = install::install_bundle(b, dest, trash);
  ASSERT_TRUE(r.ok()) << r.error();
  // replaced equals dest because the old copy sat at the same target path.
  EXPECT_EQ(r->replaced, r->dest);
  EXPECT_NE(testkit::read_file(dest / "Dravelle.app/Contents/MacOS/dravelle").find("new"), std::string::npos);
  // Both the old copy and the stale staging folder are in the Trash, nothing deleted.
  EXPECT_EQ(trash_names(trash.folder()), (std::vector<std::string>{".Dravelle.app.installing", "Dravelle.app"}));
  EXPECT_NE(testkit::read_file(trash.folder() / "Dravelle.app/Contents/MacOS/dravelle").find("old"), std::string::npos);
  EXPECT_TRUE(fs::exists(trash.folder() / ".Dravelle.app.installing" / "half-copied"));
}

TEST(Install, RefusesWhatIsNoBundle) {
  Tools tools;
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t.path(), "Real.app");
  fs::create_directory_symlink(b, t / "Tool.app");
  fs::create_directories(t / "Plain");
  testkit::write_file(t / "File.app", "x");
  FolderTrash trash(t / "Trash");
  struct Row {
    const char* label;
    fs::path bundle;
    fs::path dest;
    std::string error;
  };
  // Each row fails before the copy step, so no staging folder is ever made. The last row passes
  // the bundle's own folder as dest, so the target is the bundle itself.
  const Row rows[] = {
      {"missing", t / "Gone.app", t / "A", "The app could not be found."},
      {"symbolic link to a bundle", t / "Tool.app", t / "A", "The running app is not a normal .app folder, so it cannot be moved."},
      {"folder without .app", t / "Plain", t / "A", "The running app is not a normal .app folder, so it cannot be moved."},
      {"file named .app", t / "File.app", t / "A", "The running app is not a normal .app folder, so it cannot be moved."},
      {"already there", b, t.path(), "It is already there."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto res = install::install_bundle(r.bundle, r.dest, trash);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), r.error);
    EXPECT_FALSE(fs::exists(r.dest / ("." + r.bundle.filename().string() + ".installing")));
  }
  // The link's target was never copied into the destination.
  EXPECT_FALSE(fs::exists(t / "A" / "Tool.app"));
  EXPECT_TRUE(fs::exists(b / "Contents/MacOS/dravelle"));
}

TEST(Install, DestinationThatCannotBeMadeIsNamed) {
  Tools tools;
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t.path());
  testkit::write_file(t / "blocker", "a file where a folder should be");
  FolderTrash trash(t / "Trash");
  // A regular file in the middle of the destination path makes create_directories fail. Only the
  // prefix with the path is checked, because the system text after the colon can vary.
  const auto r = install::install_bundle(b, t / "blocker" / "Applications", trash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Could not open " + (t / "blocker" / "Applications").string() + ": ", 0), 0u) << r.error();
}

TEST(Install, UnsignedOrAlteredCopyGoesToTrashAndOldCopyStays) {
  Tools tools;
  struct Row {
    const char* label;
    bool sign;
    const char* reason;
  };
  // One row leaves the bundle unsigned. The other signs it and then rewrites its executable. In
  // both cases codesign's standard error must contain the given reason.
  const Row rows[] = {{"unsigned", false, "not signed at all"}, {"changed after signing", true, "file modified"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    testkit::TempDir t;
    const auto b = testkit::make_bundle(t / "Downloads", "Dravelle.app", "new");
    if (row.sign) {
      ASSERT_TRUE(testkit::sign_bundle(b));
      testkit::write_file(b / "Contents/MacOS/dravelle", "tampered");
    }
    const fs::path dest = t / "Applications";
    testkit::make_bundle(dest, "Dravelle.app", "old");
    FolderTrash trash(t / "Trash");
    fs::create_directories(trash.folder());

    const auto r = install::install_bundle(b, dest, trash);
    ASSERT_FALSE(r.ok());
    const std::string prefix = "The copy did not pass the signature check, so it was not installed: ";
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(row.reason), std::string::npos) << r.error();
    // The trim removes the trailing newline from codesign's message.
    EXPECT_NE(r.error().back(), '\n');
    // The old copy is untouched; the rejected copy is in the Trash, not deleted.
    EXPECT_NE(testkit::read_file(dest / "Dravelle.app/Contents/MacOS/dravelle").find("old"), std::string::npos);
    // Only the rejected staging copy is in the trash, and nothing remains under the staging name
    // in dest.
    EXPECT_EQ(trash_names(trash.folder()), std::vector<std::string>{".Dravelle.app.installing"});
    EXPECT_FALSE(fs::exists(dest / ".Dravelle.app.installing"));
  }
}

TEST(Install, FailedCopyIsRemovedWithDittosMessage) {
  Tools tools;
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t.path());
  // A named pipe is something the copy tool refuses to copy.
  ASSERT_EQ(::mkfifo((b / "Contents" / "pipe").c_str(), 0600), 0);
  FolderTrash trash(t / "Trash");
  const auto r = install::install_bundle(b, t / "Apps", trash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Copy failed: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("pipe"), std::string::npos) << r.error();
  EXPECT_NE(r.error().back(), '\n');
  // A failed copy is removed, not trashed, so the trash folder, which this test never creates,
  // still does not exist.
  EXPECT_FALSE(fs::exists(t / "Apps" / ".Dravelle.app.installing"));
  EXPECT_FALSE(fs::exists(t / "Apps" / "Dravelle.app"));
  EXPECT_FALSE(fs::exists(t / "Trash"));
}

// There is no Tools value here, and the tools folder does not exist, so ditto cannot be started.
// The error is then the system text, not the "Copy failed" form.
TEST(Install, MissingToolsAnswerTheSystemText) {
  testkit::TempDir t;
  testkit::ScopedEnv env{"DRAVELLE_TOOLS_DIR", (t / "no-tools").string()};
  const auto b = testkit::make_bundle(t.path());
  FolderTrash trash(t / "Trash");
  const auto r = install::install_bundle(b, t / "Apps", trash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("Copy failed"), std::string::npos) << r.error();
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(t / "Apps" / "Dravelle.app"));
}

TEST(Install, OldCopyThatCannotMoveKeepsItAndTrashesStaging) {
  Tools tools;
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t / "Downloads");
  ASSERT_TRUE(testkit::sign_bundle(b));
  const fs::path dest = t / "Applications";
  testkit::make_bundle(dest, "Dravelle.app", "old");

  // Trashes everything but the old copy.
  struct Picky : dravelle::Trasher {
    FolderTrash inner;
    explicit Picky(fs::path f) : inner(std::move(f)) {}
    dravelle::Result<std::optional<fs::path>> trash(const fs::path& p) const override {
      if (p.filename() == "Dravelle.app") return dravelle::fail("Finder said no");
      return inner.trash(p);
    }
  } trash(t / "Trash");
  fs::create_directories(t / "Trash");

  const auto r = install::install_bundle(b, dest, trash);
  ASSERT_FALSE(r.ok());
  // The trasher's own message follows the fixed prefix unchanged.
  EXPECT_EQ(r.error(), "Could not move the old copy out of the way: Finder said no");
  EXPECT_NE(testkit::read_file(dest / "Dravelle.app/Contents/MacOS/dravelle").find("old"), std::string::npos);
  // The verified copy went to the trash, and the old copy was left in place.
  EXPECT_EQ(trash_names(t / "Trash"), std::vector<std::string>{".Dravelle.app.installing"});
}

TEST(Install, TidiesSmallAliasAndLinkButNotFoldersOrLargeFiles) {
  struct Row {
    const char* label;
    void (*make)(const fs::path& dir);
    std::vector<std::string> trashed;  // sorted
  };
  const Row rows[] = {
      {"alias file and link",
       [](const fs::path& d) {
         testkit::write_file(d / "Dravelle alias", "alias data");
         // A link named after the bundle's stem is trashed whatever its target or size.
         fs::create_symlink("Dravelle.app", d / "Dravelle");
       },
       {"Dravelle", "Dravelle alias", "Dravelle.app"}},
      {"folder named Dravelle stays",
       [](const fs::path& d) { fs::create_directories(d / "Dravelle"); },
       {"Dravelle.app"}},
      {"2 MB file stays",
       [](const fs::path& d) { testkit::write_bytes(d / "Dravelle", 2'000'000); },
       {"Dravelle.app"}},
      {"other names stay",
       [](const fs::path& d) { testkit::write_file(d / "Dravelle copy", "x"); },
       {"Dravelle.app"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::TempDir t;
    const auto b = testkit::make_bundle(t / "Downloads");
    r.make(t / "Downloads");
    FolderTrash trash(t / "Trash");
    fs::create_directories(trash.folder());
    const auto s = install::trash_original(b, Location::elsewhere, trash);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(trash_names(trash.folder()), r.trashed);
    // In every row the bundle itself has left its folder.
    EXPECT_FALSE(fs::exists(b));
  }
}

TEST(Install, TidyRefusedOutsideElsewhere) {
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t.path());
  FolderTrash trash(t / "Trash");
  // Every location but elsewhere is refused before anything is touched, so the bundle still exists
  // afterwards.
  for (Location l : {Location::in_applications, Location::disk_image, Location::translocated, Location::development}) {
    SCOPED_TRACE(std::string(install::to_text(l)));
    const auto s = install::trash_original(b, l, trash);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "The original is not in a place where it can be tidied up.");
  }
  EXPECT_TRUE(fs::exists(b));
}

}  // namespace
