/*
 * Tests FolderTrash::trash against real files in a TempDir. Each test builds a small tree, trashes
 * one entry, then checks both the returned landing path and what is left on disk. The cases cover
 * choosing a free name when x or numbered names are taken, creating a missing trash folder, moving
 * a link as itself, taking the name from the last component, and the system error text on failure.
 */
#include "trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

namespace dravelle {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

TEST(FolderTrash, PicksTheFirstFreeNameAndKeepsContents) {
  struct Row {
    const char* label;
    std::vector<std::string> already;  // names already in the trash folder
    std::vector<std::string> links;    // dangling links already there
    const char* lands_as;
  };
  // With x, x.1 and x.3 taken, the counter tries x, then x.1, then x.2, which is free, so x.3 is
  // never reached.
  const Row rows[] = {
      {"free name", {}, {}, "x"},
      {"x taken", {"x"}, {}, "x.1"},
      {"x and x.1 taken", {"x", "x.1"}, {}, "x.2"},
      {"first free number after a gap", {"x", "x.1", "x.3"}, {}, "x.2"},
      {"a dangling link holds the name", {}, {"x"}, "x.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    for (const auto& n : row.already) write_file(bin / n / "old", "old " + n);
    for (const auto& n : row.links) {
      fs::create_directories(bin);
      // The target is never created, so the link dangles; the row expects the link entry itself to
      // hold the name x.
      fs::create_symlink(tmp / "nowhere", bin / n);
    }
    write_file(tmp / "src/x/inner.txt", "payload");

    auto r = FolderTrash(bin).trash(tmp / "src/x");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, bin / row.lands_as);
    // The source is gone, its contents arrived, and every earlier occupant of the trash folder is
    // unchanged.
    EXPECT_FALSE(fs::exists(tmp / "src/x"));
    EXPECT_EQ(testkit::read_file(bin / row.lands_as / "inner.txt"), "payload");
    for (const auto& n : row.already) EXPECT_EQ(testkit::read_file(bin / n / "old"), "old " + n);
    for (const auto& n : row.links) EXPECT_TRUE(fs::is_symlink(bin / n));
  }
}

TEST(FolderTrash, CreatesAMissingFolderWithParents) {
  TempDir tmp;
  write_file(tmp / "a.txt", "a");
  // Two missing levels sit above trash; all of them are created before the rename.
  auto r = FolderTrash(tmp / "deep/er/trash").trash(tmp / "a.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->value(), tmp / "deep/er/trash/a.txt");
  EXPECT_EQ(testkit::read_file(tmp / "deep/er/trash/a.txt"), "a");
}

TEST(FolderTrash, MovesALinkAsItself) {
  TempDir tmp;
  write_file(tmp / "target/keep.txt", "keep");
  fs::create_symlink(tmp / "target", tmp / "link");
  auto r = FolderTrash(tmp / "bin").trash(tmp / "link");
  ASSERT_TRUE(r.ok()) << r.error();
  // The link itself lands in bin, and its target stays in place with its contents.
  EXPECT_TRUE(fs::is_symlink(tmp / "bin/link"));
  EXPECT_EQ(testkit::read_file(tmp / "target/keep.txt"), "keep");
}

TEST(FolderTrash, NameComesFromTheLastComponent) {
  struct Row {
    const char* label;
    std::string source;  // relative to the temp folder
    std::string lands_as;
  };
  // With the trailing slash stripped, "dir/" is named dir; lossy_utf8 replaces the stray byte with
  // U+FFFD.
  const Row rows[] = {
      {"trailing slash", "dir/", "dir"},
      {"invalid UTF-8 shown as U+FFFD", "bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tmp;
    fs::create_directories(tmp / "dir");
    write_file(tmp / "bad\xff", "b");
    // Joined as a string so the source reaches trash exactly as written, trailing slash included.
    auto r = FolderTrash(tmp / "bin").trash(tmp.path().string() + "/" + row.source);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->value(), tmp / "bin" / row.lands_as);
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / "bin" / row.lands_as)));
  }
}

TEST(FolderTrash, FailuresCarryTheSystemText) {
  TempDir tmp;
  write_file(tmp / "file", "f");
  write_file(tmp / "item", "i");

  auto missing = FolderTrash(tmp / "bin").trash(tmp / "gone");
  ASSERT_FALSE(missing.ok());
  // The trash folder is created first, so this text comes from renaming a source that does not
  // exist.
  EXPECT_EQ(missing.error(), "No such file or directory");

  // file is a regular file, so creating file/bin fails before any rename is tried, and item stays
  // where it was.
  auto not_folder = FolderTrash(tmp / "file/bin").trash(tmp / "item");
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error(), "Not a directory");
  EXPECT_EQ(testkit::read_file(tmp / "item"), "i");
}

}  // namespace
}  // namespace dravelle
