// Test fixtures shared by every suite: temporary folders, file times, environment and dropped privileges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace testkit {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it
// (modes restored first) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Removes a tree even where modes were taken away.
void remove_tree(const fs::path& p);

// Writes `content` to `p`, creating parent folders.
void write_file(const fs::path& p, const std::string& content);
// Writes `bytes` bytes of 'x' to `p`, creating parent folders.
void write_bytes(const fs::path& p, std::size_t bytes);
std::string read_file(const fs::path& p);

// True when `p` itself exists (a dangling link counts).
bool present(const fs::path& p);

// Everything at and below `root`, keyed by relative path: files map to their
// content, links to "-> target", folders (key ending in "/") to "". A root that
// is a link or a file gives one entry ("->" or "."); a missing root gives none,
// and a folder that cannot be read shows as a "!" entry with the error.
std::map<std::string, std::string> tree_contents(const fs::path& root);

// Sets the modification (and access) time of `p` itself, links not followed.
void set_mtime_days_ago(const fs::path& p, double days);
void set_mtime_epoch(const fs::path& p, std::int64_t seconds);

// Allocated bytes of one file as the engine counts them (st_blocks * 512).
std::uint64_t allocated(const fs::path& p);

// Sets (or with nullopt unsets) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A flag for test children that must outlive the call under test: the shell
// code of wait_script() waits until release() (or until the Gate is gone, or
// two minutes have passed), so a test can see that a call returned while
// something its child started still ran, without timing anything.
class Gate {
 public:
  Gate() = default;
  ~Gate() { release(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  std::string wait_script() const;
  void release() const;
  // The gate's own folder: a child given it waits for the file "open" in it
  // (release() writes it) and may mark that it got there with "reached".
  const fs::path& folder() const { return dir_.path(); }
  bool reached() const;
  // True once "reached" is there; false after a minute without it.
  bool wait_reached() const;

 private:
  TempDir dir_;
};

// Runs `fn` on a new thread whose capabilities lack CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH, so root meets refused folders like any user. Returns
// false when the capabilities could not be dropped.
bool run_without_read_override(const std::function<void()>& fn);

// Like run_without_read_override(), and without CAP_FOWNER too, so root can
// neither read, write nor link a file by ignoring its owner and mode.
bool run_as_plain_user(const std::function<void()>& fn);

// The folder holding the stand-in tools (osascript, open, ditto, codesign).
fs::path platform_dir();

// PATH with the stand-ins first.
std::string path_with_standins();

}  // namespace testkit
