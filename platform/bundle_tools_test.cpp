// The ditto and codesign stand-ins behave as the installer relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bundle.h"
#include "process.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using dravelle::proc::Output;

Output tool(const std::string& name, const std::vector<std::string>& args) {
  auto r = dravelle::proc::run((testkit::platform_dir() / name).string(), args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Output{};
}

TEST(DittoStandin, CopiesTreeKeepingLinksAndModes) {
  testkit::TempDir t;
  const auto src = testkit::make_bundle(t.path(), "A.app");
  // A relative link inside the bundle; the copy must keep it as a link with the same target text
  // rather than following it.
  fs::create_symlink("MacOS/dravelle", src / "Contents" / "current");
  testkit::write_file(src / "Contents" / "Resources" / "ro.txt", "read only");
  // A read-only file inside a folder with no write bit; the checks below expect the copy to carry
  // both modes over.
  fs::permissions(src / "Contents" / "Resources" / "ro.txt", fs::perms(0444));
  fs::permissions(src / "Contents" / "Resources", fs::perms(0555));

  // None of the parent folders exist yet, so the copy itself has to create deep/new.
  const auto dst = t / "deep" / "new" / "A.app";
  const auto out = tool("ditto", {src.string(), dst.string()});
  ASSERT_TRUE(out.success()) << out.err;

  EXPECT_EQ(testkit::read_file(dst / "Contents" / "MacOS" / "dravelle"), testkit::read_file(src / "Contents" / "MacOS" / "dravelle"));
  EXPECT_EQ(fs::status(dst / "Contents" / "MacOS" / "dravelle").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dst / "Contents" / "Resources").permissions() & fs::perms::all, fs::perms(0555));
  EXPECT_EQ(fs::status(dst / "Contents" / "Resources" / "ro.txt").permissions() & fs::perms::all, fs::perms(0444));
  ASSERT_TRUE(fs::is_symlink(dst / "Contents" / "current"));
  EXPECT_EQ(fs::read_symlink(dst / "Contents" / "current"), "MacOS/dravelle");
  // Gives both Resources folders their write bit back so TempDir can delete the tree; entries
  // inside a 0555 folder cannot be removed.
  fs::permissions(src / "Contents" / "Resources", fs::perms(0755));
  fs::permissions(dst / "Contents" / "Resources", fs::perms(0755));
}

TEST(DittoStandin, MissingSourceFailsWithMessage) {
  testkit::TempDir t;
  const auto out = tool("ditto", {(t / "nope.app").string(), (t / "x.app").string()});
  EXPECT_FALSE(out.success());
  // The error text must name the missing source.
  EXPECT_NE(out.err.find("nope.app"), std::string::npos) << out.err;
  // A failed copy must leave no destination behind.
  EXPECT_FALSE(fs::exists(t / "x.app"));
}

TEST(CodesignStandin, VerifiesSealAndNamesWhatChanged) {
  struct Row {
    const char* label;
    void (*change)(const fs::path& bundle);
    const char* reason;  // empty: verification holds
  };
  // Each row alters a freshly signed bundle in one way and names the text the verifier must print.
  // A mode change counts as "file modified" because the manifest line records mode bits. A bad
  // header line gives "invalid signature".
  const Row rows[] = {
      {"untouched", [](const fs::path&) {}, ""},
      {"content changed", [](const fs::path& b) { testkit::write_file(b / "Contents/MacOS/dravelle", "evil"); }, "file modified"},
      {"mode changed", [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/dravelle", fs::perms(0777)); }, "file modified"},
      {"file added", [](const fs::path& b) { testkit::write_file(b / "Contents/MacOS/extra", "x"); }, "file added"},
      {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }, "file missing"},
      {"seal removed", [](const fs::path& b) { fs::remove(b / "Contents/_CodeSignature/manifest"); }, "not signed at all"},
      {"seal garbled", [](const fs::path& b) { testkit::write_file(b / "Contents/_CodeSignature/manifest", "junk\n"); }, "invalid signature"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::TempDir t;
    // Each row gets its own folder and a fresh signature, so one row's change cannot leak into the
    // next.
    const auto b = testkit::make_bundle(t.path());
    ASSERT_TRUE(testkit::sign_bundle(b));
    r.change(b);
    const auto out = tool("codesign", {"--verify", "--deep", "--strict", b.string()});
    // An empty reason means verification must pass.
    if (std::string(r.reason).empty()) {
      EXPECT_TRUE(out.success()) << out.err;
    } else {
      EXPECT_FALSE(out.success());
      EXPECT_NE(out.err.find(r.reason), std::string::npos) << out.err;
    }
  }
}

TEST(CodesignStandin, SealSurvivesDittoCopy) {
  testkit::TempDir t;
  const auto b = testkit::make_bundle(t.path());
  // The seal records a link by its target text, so this link checks that the copy keeps it as a
  // link.
  fs::create_symlink("MacOS", b / "Contents" / "Link");
  ASSERT_TRUE(testkit::sign_bundle(b));
  const auto copy = t / "copy" / "Dravelle.app";
  ASSERT_TRUE(tool("ditto", {b.string(), copy.string()}).success());
  // Verification passes only if the copy reproduced content, modes and links exactly, since the
  // manifest records each.
  EXPECT_TRUE(tool("codesign", {"--verify", "--deep", "--strict", copy.string()}).success());
  // Re-pointing a link breaks the seal too.
  fs::remove(copy / "Contents" / "Link");
  // Same name, new target: the manifest's link line no longer matches, so verification fails.
  fs::create_symlink("Resources", copy / "Contents" / "Link");
  EXPECT_FALSE(tool("codesign", {"--verify", "--deep", "--strict", copy.string()}).success());
}

}  // namespace
