// Whole-file writes that never leave a half-written target, and one lock per file for read-change-write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace dravelle {

namespace fs = std::filesystem;

// The target with the part of its file name after the last dot replaced by
// "tmp" ("settings.json" -> "settings.tmp"); a name without a dot gets ".tmp".
fs::path temp_path_for(const fs::path& target);

// Creates the target's parent folders, writes all bytes to temp_path_for(target)
// (never through a link there) and renames it onto the target. The target is
// always the old or the whole new file; a written temporary file stays behind
// on failure. Error: the operating system's text of the failed step.
// Takes lock_file(target) for its duration.
Status write_atomic_file(const fs::path& target, std::string_view bytes);

// The whole content of a file; none when it is missing or cannot be read.
std::optional<std::string> read_text_file(const fs::path& path);

// The process-wide lock of one file, keyed by its absolute, normalised path
// (the parent folder resolved when it exists). Hold it across a read-change-write
// so that overlapping changes run one after the other. Recursive: the holder
// may call write_atomic_file on the same target.
std::unique_lock<std::recursive_mutex> lock_file(const fs::path& target);

// When the regular file at `target` exists, gives it a second name beside it,
// "<stem>.broken-<at><extension>", before it is replaced, so that a file the
// program could not read is not lost. An existing name for that second is kept
// as it is. Error: the operating system's text.
Status keep_aside(const fs::path& target, std::uint64_t at);

}  // namespace dravelle
