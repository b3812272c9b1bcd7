/*
 * Checks protection against real temporary trees: protected_reason_ex's reasons in their order of
 * priority, that protected_reason_known gives the same reasons when handed the precious-content
 * answer, and how contains_precious treats depth, key extensions and links. It also checks the
 * rows protected_info lists. Each test builds its folders, files and links under a TempDir. In one
 * test the home folder is reached through a directory link, so a reason is found only when both
 * sides are compared in resolved form. Case tables run under SCOPED_TRACE so a failure names its
 * label.
 */
#include "protection.h"

#include <gtest/gtest.h>

#include "paths.h"
#include "testkit.h"

namespace dravelle {
namespace {

using testkit::TempDir;
using testkit::write_file;

// Creates any missing parents too; a folder that already exists is not an error.
void mkdirs(const fs::path& p) { fs::create_directories(p); }

TEST(Protection, ReasonCasesInOrder) {
  TempDir t;
  // The home folder is reached through a link: reasons compare against its canonical form.
  const fs::path real = fs::canonical(t.path()) / "real-home";
  // Each folder serves a later case: Mail/V10 lies inside a protected place, Mobile Documents
  // makes Library contain one, Caches/app is an ordinary cache, Proj/Library tests the exemption,
  // and repo/.git tests the repository reasons.
  mkdirs(real / "Library/Mail/V10");
  mkdirs(real / "Library/Mobile Documents");
  mkdirs(real / "Library/Caches/app");
  mkdirs(real / "Documents/Proj/Library");
  mkdirs(real / "code/repo/.git/objects");
  mkdirs(real / "plain/sub");
  // The protected place here is a file, so both the file and the folder holding it get its reason.
  write_file(real / ".docker/config.json", "{}");
  // The home folder is passed to the functions as this link, while the case paths use `real`, so a
  // match needs the home folder resolved.
  fs::create_directory_symlink(real, t / "home");
  const fs::path home = t / "home";
  // This folder lies outside home and may pass only when it is listed in `roots`.
  const fs::path editors = fs::canonical(t.path()) / "Applications/Unity/Hub/Editor";
  mkdirs(editors / "2022.3");

  // `want` is the expected reason, or nullopt when the path may be moved; `roots` and `extra` are
  // given in the form rule_roots returns.
  struct Case {
    const char* label;
    fs::path path;
    std::vector<fs::path> roots;
    std::vector<fs::path> extra;
    std::optional<std::string> want;
  };
  // The order of the cases shows the order of the checks. A ".." is refused before the outside
  // test, even inside home. The home folder is refused even when it is listed in roots and extra.
  // A place that does not exist is still protected. `extra` exempts only paths at or below itself.
  const std::vector<Case> cases = {
      {"dot dot first, even inside home", real / "Library/../Library/Caches", {}, {}, "contains .."},
      {"dot dot before outside", "/etc/../x", {}, {}, "contains .."},
      {"outside", "/etc", {}, {}, "outside the home folder"},
      {"sibling sharing the home's name", fs::path(real.string() + "x"), {}, {}, "outside the home folder"},
      {"editor without its root", editors / "2022.3", {}, {}, "outside the home folder"},
      {"editor with its root", editors / "2022.3", {editors}, {}, std::nullopt},
      {"home itself", real, {}, {}, "the home folder itself"},
      {"home itself even when a root", real, {real}, {real}, "the home folder itself"},
      {"Library contains a protected place", real / "Library", {}, {}, "protected: ~/Library/Mobile Documents"},
      {"inside Mail", real / "Library/Mail/V10", {}, {}, "protected: ~/Library/Mail"},
      {"a place that does not exist", real / "Movies/clip", {}, {}, "protected: ~/Movies"},
      {"a protected file", real / ".docker/config.json", {}, {}, "protected: ~/.docker/config.json"},
      {"its folder contains it", real / ".docker", {}, {}, "protected: ~/.docker/config.json"},
      {"Unity Library in Documents, not exempt", real / "Documents/Proj/Library", {}, {},
       "protected: ~/Documents"},
      {"Unity Library in Documents, exempt", real / "Documents/Proj/Library",
       {real / "Documents/Proj/Library"}, {real / "Documents/Proj/Library"}, std::nullopt},
      {"exempt only at or below extra", real / "Documents/Proj", {}, {real / "Documents/Proj/Library"},
       "protected: ~/Documents"},
      {"inside a .git folder", real / "code/repo/.git/objects", {}, {}, "inside a git repository"},
      {"holds a repository", real / "code", {}, {}, "contains a git repository"},
      {"an ordinary cache", real / "Library/Caches/app", {}, {}, std::nullopt},
      {"a missing path inside home", real / "plain/none", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(protected_reason_ex(c.path, home, c.roots, c.extra), c.want);
    // With the precious-content answer known from a walk: the same reasons,
    // and that answer is asked for only once every other test has passed.
    EXPECT_EQ(protected_reason_known(c.path, home, c.roots, c.extra, contains_precious(c.path, kPreciousDepth)),
              c.want);
    // Only cases that reach the last check can have their answer changed by a forced "signing
    // key". For "holds a repository" ("contains a git repository") and for nullopt cases the
    // result becomes "contains a signing key"; an earlier reason such as "outside the home folder"
    // stays.
    const bool reaches_last_test = !c.want || c.want->starts_with("contains a ");
    EXPECT_EQ(protected_reason_known(c.path, home, c.roots, c.extra, "signing key"),
              reaches_last_test ? std::optional<std::string>("contains a signing key") : c.want);
  }
}

// ~/Documents is a link to elsewhere/docs. A path under the link's target still gets the Documents
// reason, so places are resolved before comparing. Listing `elsewhere` as a root only gets the
// path past the outside test.
TEST(Protection, PlacesAreResolvedBeforeComparing) {
  TempDir t;
  const fs::path home = fs::canonical(t.path()) / "home";
  const fs::path elsewhere = fs::canonical(t.path()) / "elsewhere";
  mkdirs(home);
  mkdirs(elsewhere / "docs/report");
  fs::create_directory_symlink(elsewhere / "docs", home / "Documents");
  EXPECT_EQ(protected_reason_ex(elsewhere / "docs/report", home, {elsewhere}, {}), "protected: ~/Documents");
  // An unresolvable home folder is used as given.
  EXPECT_EQ(protected_reason_ex("/no/such/home/Desktop/x", "/no/such/home", {}, {}), "protected: ~/Desktop");
}

// The depth cases show that a .git entry counts when the folder holding it lies within five levels
// (e is five below the root), while a key file counts only when the file itself does. So a key
// four folders down counts and one five down does not.
TEST(Protection, PreciousContentWithinDepth) {
  struct Case {
    const char* label;
    std::vector<std::string> files;  // relative to the tested folder; ending in "/" makes a folder
    std::optional<std::string> want;
  };
  // The name cases show that key extensions match regardless of case. A name that is only a
  // leading dot has no extension, but "..keystore" has one. An extension with an invalid byte
  // never matches, and a folder with a key name is not a key.
  const std::vector<Case> cases = {
      {".git five levels down", {"a/b/c/d/e/.git/"}, "git repository"},
      {".git file five levels down", {"a/b/c/d/e/.git"}, "git repository"},
      {".git six levels down", {"a/b/c/d/e/f/.git/"}, std::nullopt},
      {"key four levels down", {"a/b/c/d/key.p12"}, "signing key"},
      {"key five levels down", {"a/b/c/d/e/key.p12"}, std::nullopt},
      {"capital extension", {"release.JKS"}, "signing key"},
      {"mixed case", {"x/app.KeyStore"}, "signing key"},
      {"provisioning profile", {"p.mobileprovision"}, "signing key"},
      {"kelvin sign spells k", {"app.\xE2\x84\xAA" "eystore"}, "signing key"},
      {"name with only a leading dot", {".keystore"}, std::nullopt},
      {"double leading dot", {"..keystore"}, "signing key"},
      {"invalid utf-8 extension", {"k.p1\xff"}, std::nullopt},
      {"folder named like a key", {"k.p12/"}, std::nullopt},
      {"other files", {"a.txt", "b/c.pem", "Makefile"}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh temporary folder for each case keeps one case's files out of the next case's walk.
    TempDir t;
    const fs::path root = t / "T";
    mkdirs(root);
    for (const auto& f : c.files) {
      if (f.ends_with("/")) mkdirs(root / f);
      else write_file(root / f, "x");
    }
    EXPECT_EQ(contains_precious(root, 5), c.want);
    if (c.want) {
      // `t` is the home folder and T is an ordinary folder inside it, so only the precious check
      // can give a reason, and that reason is "contains a " followed by the answer.
      auto reason = protected_reason_ex(root, t.path(), {}, {});
      EXPECT_EQ(reason, "contains a " + *c.want);
    }
  }
}

// Directory links to a repository or to keys, and a file link with a key name, are not followed or
// counted. A dangling ".git" link does not count either.
TEST(Protection, LinksAreNeverFollowed) {
  TempDir t;
  mkdirs(t / "repo/.git");
  write_file(t / "keys/a.jks", "x");
  mkdirs(t / "T");
  fs::create_directory_symlink(t / "repo", t / "T/repo-link");
  fs::create_directory_symlink(t / "keys", t / "T/keys-link");
  fs::create_symlink(t / "keys/a.jks", t / "T/key-link.jks");
  mkdirs(t / "D");
  fs::create_symlink("/nowhere", t / "D/.git");  // a dangling ".git" leads nowhere
  EXPECT_EQ(contains_precious(t / "T", 5), std::nullopt);
  EXPECT_EQ(contains_precious(t / "D", 5), std::nullopt);
  EXPECT_EQ(contains_precious(t / "T/repo-link", 5), std::nullopt);  // a link itself holds nothing
  // A ".git" link that leads somewhere counts.
  fs::create_directory_symlink(t / "repo/.git", t / "T/.git");
  EXPECT_EQ(contains_precious(t / "T", 5), "git repository");
  // A path that does not exist has nothing in it, and this is not an error.
  EXPECT_EQ(contains_precious(t / "missing", 5), std::nullopt);
  // At depth 0 a path named .git counts by its own name.
  EXPECT_EQ(contains_precious(t / "repo/.git", 0), "git repository");  // its own name
}

// At depth 0 a .git child of the folder still counts, but a key file inside it needs depth 1. A
// key file given as the path itself counts by its own name at depth 0.
TEST(Protection, DepthZeroLooksOnlyAtTheFolderItself) {
  TempDir t;
  mkdirs(t / "T/.git");
  write_file(t / "U/key.p12", "x");
  EXPECT_EQ(contains_precious(t / "T", 0), "git repository");
  EXPECT_EQ(contains_precious(t / "U", 0), std::nullopt);
  EXPECT_EQ(contains_precious(t / "U", 1), "signing key");
  EXPECT_EQ(contains_precious(t / "U/key.p12", 0), "signing key");
}

// The first 18 rows follow protected_places in order, as "~/" plus the place with its group as
// `why`. The four fixed rows come after them.
TEST(Protection, InfoListsTheTableThenFourRows) {
  auto rows = protected_info();
  ASSERT_EQ(rows.size(), 22u);
  const auto& places = protected_places();
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].path, "~/" + std::string(places[i].place));
    EXPECT_EQ(rows[i].why, places[i].group);
  }
  EXPECT_EQ(rows[0].path, "~/Documents");
  EXPECT_EQ(rows[0].why, "Your own files and work");
  EXPECT_EQ(rows[9].path, "~/Library/Application Support/AddressBook");
  EXPECT_EQ(rows[9].why, "Contacts and calendars");
  EXPECT_EQ(rows[17].path, "~/.docker/config.json");
  EXPECT_EQ(rows[17].why, "Passwords, keys and cloud credentials");
  EXPECT_EQ(rows[18].path, "Any folder that holds a git repository");
  EXPECT_EQ(rows[19].path, "Signing keys (.keystore, .jks, .p12, .mobileprovision)");
  EXPECT_EQ(rows[19].why, "Release signing cannot be recreated");
  EXPECT_EQ(rows[20].why, "Only locations a rule names (like installed Unity editors) are ever allowed outside home");
  EXPECT_EQ(rows[21].path, "Anything reached through a symbolic link or a .. path");
  EXPECT_EQ(rows[21].why, "Links are never followed out of a rule's own folder");

  // ordered_json keeps insertion order, so the dump lists "path" before "why".
  nlohmann::ordered_json j = rows[18];
  EXPECT_EQ(j.dump(), R"({"path":"Any folder that holds a git repository","why":"May contain work that is not committed anywhere else"})");
}

// With an empty home folder no path lies inside home, and the home-itself reason never applies. A
// listed root is then the only way a path is allowed.
TEST(Protection, AnUnsetHomeFolderContainsNothing) {
  TempDir t;
  const fs::path outside = t / "elsewhere";
  fs::create_directories(outside);
  EXPECT_EQ(protected_reason_ex(outside, "", {}, {}), std::optional<std::string>("outside the home folder"));
  EXPECT_EQ(protected_reason_ex(outside, "", {t.path()}, {}), std::nullopt);
}

}  // namespace
}  // namespace dravelle
