/*
 * Runs each stored folder text through store::validate_project_root, keeping the ones that pass in
 * stored order without repeats and listing each failure with the check's text.
 */
#include "project_roots.h"

#include <algorithm>

#include "store.h"

namespace dravelle {

CheckedRoots check_project_roots(const std::filesystem::path& home, const std::vector<std::string>& stored) {
  CheckedRoots out;
  for (const std::string& text : stored) {
    auto checked = store::validate_project_root(home, text);
    if (!checked) {
      // A failure keeps the text as stored, so it can be shown or removed as the user wrote it.
      out.problems.push_back(RootProblem{text, checked.error()});
      continue;
    }
    // Duplicates are compared after checking, so two texts that resolve to the same "~/" form
    // count once.
    if (std::find(out.usable.begin(), out.usable.end(), *checked) == out.usable.end())
      out.usable.push_back(*checked);
  }
  return out;
}

std::vector<std::string> usable_project_roots(const std::filesystem::path& home,
                                              const std::vector<std::string>& stored) {
  return check_project_roots(home, stored).usable;
}

}  // namespace dravelle
