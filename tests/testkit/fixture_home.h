// A home folder for tests, built in a temporary folder: small trees with chosen ages, Unity projects and links.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

namespace testkit {

// An empty home folder (canonical path, so "~/" forms come out as expected)
// inside a fresh temporary folder; everything goes away with the object.
//
// developer() fills it with one small tree per built-in rule kind. Every file
// is 1000 bytes; "days" is the age set on the files and folders (0 = now):
//
//   place (under the home folder)                          files  days  what a scan makes of it
//   .gradle/caches/modules-2                                   2     0  gradle-caches item
//   Library/Developer/Xcode/DerivedData/App-abc/Build          3     0  xcode-derived-data item
//   Library/Developer/Xcode/Archives/2026-01-01/App.xcarchive  1   100  xcode-archives item ("keep")
//   Library/Developer/CoreSimulator/Devices/D1                 2     0  coresimulator-devices item (guided)
//   Library/Application Support/Claude/vm_bundles/b1           1     0  claude-vm-bundle item (guided)
//   Library/Caches/com.old.app                                 2    10  user-caches item
//   Library/Caches/com.young.app                               1     2  too young for user-caches
//   Library/Caches/Empty                                       0    10  empty: no item
//   Library/Caches/Link -> DerivedData                         link     no item
//   Library/Caches/CocoaPods/Pods                              2     8  cocoapods-cache and user-caches items
//   Library/Logs/Old30                                         1    30  user-logs item
//   Library/Logs/Young29                                       1    29  too young for user-logs
//   .npm/_cacache/content                                      2     0  npm-cache item
//   Projects/Racer         Unity project, Library              1    20  unity-project-library item
//   Projects/games/Kart    Unity project, Library              1     3  too young for it
//
// Use the project folder "~/Projects" (kDeveloperProjects) for the Unity rule.
class FixtureHome {
 public:
  // `name` is the home folder's own name, which is the user name an AI is not shown.
  explicit FixtureHome(const std::string& name = "home");

  const fs::path& home() const { return home_; }
  fs::path operator/(const fs::path& rel) const { return home_ / rel; }
  // The temporary folder holding the home folder: room for things outside it.
  const fs::path& outside() const { return outside_; }

  // Folder `rel` (relative to the home folder, or absolute) holding `files`
  // files f0, f1, ... of `bytes` bytes each; the files and the folder dated
  // `days_ago`. Returns the folder.
  fs::path tree(const fs::path& rel, int files = 1, std::size_t bytes = 1000, double days_ago = 0);

  // A Unity project folder at `rel` (it has ProjectSettings/ProjectVersion.txt)
  // whose Library folder holds one file dated `library_days_ago`. Returns the project folder.
  fs::path unity_project(const fs::path& rel, double library_days_ago);

  // A symbolic link at `rel` to `target`. Returns the link.
  fs::path link(const fs::path& rel, const fs::path& target);

  // Fills the home folder as in the table above.
  void developer();

 private:
  TempDir dir_;
  fs::path outside_;
  fs::path home_;
};

inline const std::vector<std::string> kDeveloperProjects = {"~/Projects"};

// Allocated bytes of the regular files below `p` (links not followed), as the
// engine counts sizes: what a fixture's item should weigh.
std::uint64_t allocated_tree(const fs::path& p);

}  // namespace testkit
