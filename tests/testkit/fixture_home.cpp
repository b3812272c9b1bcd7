/*
 * Builds test home folders inside a TempDir. The constructor makes a canonical home folder there,
 * and tree(), unity_project() and link() add content relative to it, dating files and folders with
 * set_mtime_days_ago. developer() combines these calls into the fixed layout that the header's
 * table describes. allocated_tree() adds up the allocated bytes of the regular files below a path,
 * so a test can compare that sum with what an item weighs.
 */
#include "fixture_home.h"

namespace testkit {

FixtureHome::FixtureHome(const std::string& name) {
  // canonical resolves any links in the temporary folder's path, so paths under home() match their
  // resolved form.
  outside_ = fs::canonical(dir_.path());
  home_ = outside_ / name;
  fs::create_directories(home_);
}

fs::path FixtureHome::tree(const fs::path& rel, int files, std::size_t bytes, double days_ago) {
  const fs::path dir = home_ / rel;
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    const fs::path f = dir / ("f" + std::to_string(i));
    write_bytes(f, bytes);
    set_mtime_days_ago(f, days_ago);
  }
  // The folder is dated last because creating files inside it updates its modification time.
  set_mtime_days_ago(dir, days_ago);
  return dir;
}

fs::path FixtureHome::unity_project(const fs::path& rel, double library_days_ago) {
  const fs::path project = home_ / rel;
  write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.1f1\n");
  write_file(project / "Assets/Scene.unity", "scene");
  tree(project / "Library/ArtifactDB", 1, 1000, library_days_ago);
  // Creating Library/ArtifactDB changed Library's time, so Library is dated again after the tree
  // is made.
  set_mtime_days_ago(project / "Library", library_days_ago);
  return project;
}

fs::path FixtureHome::link(const fs::path& rel, const fs::path& target) {
  const fs::path at = home_ / rel;
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
  return at;
}

void FixtureHome::developer() {
  tree(".gradle/caches/modules-2", 2);
  tree("Library/Developer/Xcode/DerivedData/App-abc/Build", 3);
  tree("Library/Developer/Xcode/Archives/2026-01-01/App.xcarchive", 1, 1000, 100);
  tree("Library/Developer/CoreSimulator/Devices/D1", 2);
  tree("Library/Application Support/Claude/vm_bundles/b1", 1);
  tree("Library/Caches/com.old.app", 2, 1000, 10);
  tree("Library/Caches/com.young.app", 1, 1000, 2);
  tree("Library/Caches/Empty", 0, 0, 10);
  // The link target is an absolute path inside the home folder, so the link leads back into the
  // fixture.
  link("Library/Caches/Link", home_ / "Library/Developer/Xcode/DerivedData");
  tree("Library/Caches/CocoaPods/Pods", 2, 1000, 8);
  // Making Pods updated the CocoaPods folder's time, so it is set to 8 days afterwards.
  set_mtime_days_ago(home_ / "Library/Caches/CocoaPods", 8);
  tree("Library/Logs/Old30", 1, 1000, 30);
  tree("Library/Logs/Young29", 1, 1000, 29);
  tree(".npm/_cacache/content", 2);
  unity_project("Projects/Racer", 20);
  unity_project("Projects/games/Kart", 3);
}

std::uint64_t allocated_tree(const fs::path& p) {
  std::error_code ec;
  // A path that is not a directory counts once: a regular file by its own blocks, and a link or
  // anything else as 0.
  if (!fs::is_directory(fs::symlink_status(p, ec))) return fs::is_regular_file(fs::symlink_status(p, ec)) ? allocated(p) : 0;
  std::uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are neither counted nor followed, since recursive_directory_iterator does not descend
    // into directory links by default.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) sum += allocated(it->path());
  }
  return sum;
}

}  // namespace testkit
