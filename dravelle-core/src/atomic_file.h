// Whole-file writes that never leave a half-written target, and the lock of a stored file for read-change-write.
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

// Creates the target's parent folders, writes all bytes to a temporary file of
// its own beside the target ("<stem>.<unique>.tmp", made fresh, never one that
// exists) and renames it onto the target. The target is always the old or the
// whole new file, and nothing that stood anywhere before is written into; the
// temporary file is removed on every failure. Error: the operating system's
// text of the failed step. Takes no lock: a caller whose write depends on what
// it read holds lock_file meanwhile.
Status write_atomic_file(const fs::path& target, std::string_view bytes);

// Writes `bytes` to a new regular file at `path` with permission bits `mode`
// (narrowed by the umask): created exclusively, so a name that already stands
// (a file, a link, a hard link to a file elsewhere) is never written through,
// and never waiting on a named pipe. The file is removed again when writing
// fails. Error: the operating system's text ("File exists" for a taken name).
Status write_new_file(const fs::path& path, std::string_view bytes, unsigned mode);

// write_new_file at `wanted`, or, when that name is taken, at a fresh name
// beside it ("<stem>-<unique><extension>"). Returns the path written.
Result<fs::path> write_fresh_file(const fs::path& wanted, std::string_view bytes, unsigned mode);

// The whole content of a regular file, read without following a link at its
// name and without waiting on anything that is not a regular file; none when
// it is missing, cannot be read, is something else, or is larger than the
// largest stored record (512 MiB).
std::optional<std::string> read_text_file(const fs::path& path);

// Held while a stored file is read, changed and written back, so that
// overlapping changes run one after the other, within this process and across
// processes. Recursive within a thread.
class FileLock {
 public:
  struct Slot;
  explicit FileLock(Slot& slot);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  Slot* slot_;
};

// The lock of `target`: a process-wide lock plus an flock on the lock file
// lock_dir/"<target file name>.lock" (lock_dir is created when missing; the
// lock file is opened without following a link or waiting, and only a regular
// file is locked). When the lock file cannot be had, as in a folder that
// cannot be written, only the process-wide lock is held; the write that
// follows then fails with the system's text.
FileLock lock_file(const fs::path& target, const fs::path& lock_dir);

// The process-wide lock of `target` alone, keyed by its absolute, normalised
// path, for files that no other process changes (no lock file is made).
FileLock lock_file(const fs::path& target);

// When the regular file at `target` exists, gives it a second name beside it
// before it is replaced, so that a file the program could not read is not lost:
// the first of "<stem>.broken-<at><extension>", "<stem>.broken-<at>-2<extension>",
// ... that does not exist yet (a hard link, or on volumes without them a fresh
// copy). Error: the operating system's text, or a text of its own when every
// name is taken; the caller must then leave the target as it is.
Status keep_aside(const fs::path& target, std::uint64_t at);

}  // namespace dravelle
