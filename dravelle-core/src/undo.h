// Undo: puts journaled things back from the Trash, and the Trash round trip self-test.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clean.h"
#include "trash.h"

namespace dravelle {

struct UndoResult {
  std::vector<std::string> restored;                         // `original` texts, in the order put back
  std::vector<std::pair<std::string, std::string>> failed;  // `original` text and the reason
};

// One checked step of a self-test.
struct Step {
  std::string name;
  bool pass = false;
  std::string note;
};

void to_json(nlohmann::ordered_json& j, const Step& v);

// Puts `entries` back newest first through `mover`, after checking each again:
// a known landing place inside `trash_folder` without "..", a free original
// place outside the protected folders, and its folder present or creatable.
// Never fails as a whole: every entry is either restored or listed in `failed`.
UndoResult undo_entries(const std::filesystem::path& home, const std::vector<JournalEntry>& entries,
                        const std::filesystem::path& trash_folder, const Mover& mover);

// Moves a throwaway folder under ~/Library/Caches to the Trash through
// `trasher`, checks where it landed and puts it back with undo_entries. Returns
// the steps run (four on a full run, fewer when it stops early).
std::vector<Step> selftest_trash(const std::filesystem::path& home, const Trasher& trasher, const Mover& mover,
                                 const std::filesystem::path& trash_folder);

}  // namespace dravelle
