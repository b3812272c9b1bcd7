// The end-to-end self-test: scan, clean, record, undo and tidy a throwaway set of files, and its report text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rules.h"
#include "trash.h"
#include "undo.h"

namespace dravelle::e2e {

// Asks how many items the Trash holds; none when that is not known.
using TrashCounter = std::function<std::optional<std::uint64_t>()>;

// The test rule: id `id`, the children of `folder` (a whole path), safe to trash.
Rule rule(const std::string& id, const std::filesystem::path& folder);

// Builds three 4096-byte folders under home/Library/Caches/DravelleSelfTest-<ms>,
// then scans, cleans through `trasher`, records the clean in the test's own
// history, undoes through `mover`, undoes again and removes the test folder.
// Returns the steps run in order (ten on a full run). Never fails; never empties the Trash.
std::vector<Step> run_e2e(const std::filesystem::path& home, const Trasher& trasher, const Mover& mover,
                          const std::filesystem::path& trash_folder, const TrashCounter& count_trash);

struct FormattedReport {
  std::string text;
  bool passed = false;  // at least one step, and all passed
};

// "Dravelle <version> self-test", the RESULT line and one block per step.
FormattedReport format_report(const std::string& version, const std::vector<Step>& steps);

}  // namespace dravelle::e2e
