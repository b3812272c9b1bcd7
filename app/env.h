// The clock and the user's folders as the application sees them: now, home and the data folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "result.h"

namespace dravelle::app {

// Whole seconds since the UNIX epoch; 0 when the clock reads a time before it.
std::uint64_t now();

// The value of HOME as a path; empty when HOME is unset or not valid UTF-8.
// No other source is consulted.
std::filesystem::path home();

// store::data_dir_for(home()); computed only, nothing is created.
std::filesystem::path data_dir();

inline constexpr const char* kNoHomeText = "The home folder is not set to an absolute path.";

// Whether home() is usable: error kNoHomeText when HOME is unset, empty, not
// valid UTF-8 or not an absolute path (every path built on it would then be
// relative to the working folder). Every command that touches the home or the
// data folder asks this first.
Status require_home();

}  // namespace dravelle::app
