// Project folders as stored in the settings, checked again every time they are used.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dravelle {

// A stored project folder that failed the checks, and why.
struct RootProblem {
  std::string path;    // as stored
  std::string reason;  // the check's text
};

struct CheckedRoots {
  std::vector<std::string> usable;  // in "~/" form as the checks give it, stored order, no duplicates
  std::vector<RootProblem> problems;
};

// Runs every stored folder through store::validate_project_root against
// `home`: the ones that pass are usable, the others are left out and listed.
// A settings file can be edited by hand, so the checks made when a folder was
// added are not trusted.
CheckedRoots check_project_roots(const std::filesystem::path& home, const std::vector<std::string>& stored);

// The usable part only.
std::vector<std::string> usable_project_roots(const std::filesystem::path& home,
                                              const std::vector<std::string>& stored);

}  // namespace dravelle
