// One pass over a folder tree on descriptors: allocated size, newest time within a budget and precious content together, with a stack and descriptor use that stay bounded however deep the tree goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "paths.h"

namespace dravelle {

namespace fs = std::filesystem;

// What one walk asks for. Each answer matches the function of its own:
// `size` that of tree_size_c, `budget` that of newest_mtime, `precious_depth`
// that of contains_precious.
struct WalkWants {
  bool size = false;                   // sum allocated bytes; refused folders are noted in DENIED
  std::uint32_t* budget = nullptr;     // newest time wanted, counting this budget down
  int precious_depth = -1;             // precious content wanted to this depth (when >= 0)
  const std::atomic<bool>* cancel = nullptr;  // ends sizing early, once sizing goes on (below)
  // When given, called once as soon as the newest time is settled (the budget
  // ran out, or the tree ended first) with that time. Returning false ends the
  // walk there. Until it has answered, refused folders are held back (noted
  // only when it says go on) and `cancel` is not looked at, so a walk that
  // stops here leaves no trace, as a plain newest_mtime call would not.
  std::function<bool(const std::optional<FileTime>&)> settled;
};

// What one walk found.
struct TreeFacts {
  std::uint64_t bytes = 0;              // as tree_size_c (partial when stopped)
  std::optional<FileTime> newest;       // as newest_mtime with the given budget
  std::optional<std::string> precious;  // as contains_precious with the given depth
  bool stopped = false;                 // ended before the end of the tree
};

// Walks the tree at `path` (links never followed) once for everything `wants`
// asks. The call stack stays flat and at most a few dozen folders are held
// open at a time, whatever the depth; folders given up on the way down are
// opened again from their child on the way back up.
TreeFacts walk_tree(const fs::path& path, const WalkWants& wants);

}  // namespace dravelle
