// The clock and the user's folders as the application sees them: now, home and the data folder.
#pragma once

#include <cstdint>
#include <filesystem>

namespace dravelle::app {

// Whole seconds since the UNIX epoch; 0 when the clock reads a time before it.
std::uint64_t now();

// The value of HOME as a path; empty when HOME is unset or not valid UTF-8.
// No other source is consulted.
std::filesystem::path home();

// store::data_dir_for(home()); computed only, nothing is created.
std::filesystem::path data_dir();

}  // namespace dravelle::app
