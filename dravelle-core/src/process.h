// Starting outside programs with an explicit argument list (never a shell) and collecting what they print.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dravelle::proc {

struct RunOptions {
  std::string stdin_data;                     // written to the child's standard input, then closed
  std::vector<std::string> unset_env;         // variables removed from the child's environment
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed when it runs longer
  std::optional<std::size_t> max_output;      // bytes kept per stream; the rest is read and dropped
  std::optional<std::size_t> max_error;       // bytes kept of standard error (max_output when unset)
  bool close_at_cap = false;                  // a stream at its cap is closed unread, not drained
  std::optional<std::filesystem::path> cwd;   // the child's working folder
  // False: the child's standard streams are /dev/null, nothing is written to
  // it or read from it, and the run waits for the child alone (not for what
  // the child starts), as for a tool that only hands a request over.
  bool capture = true;
};

// How often a run looks at its child while nothing arrives.
inline constexpr std::chrono::milliseconds kPollInterval{40};

// How long, once the child has ended, its outputs are still read when
// something it started keeps them open. What the child itself wrote is kept
// whatever this says; only later writes of those others can be missed.
inline constexpr std::chrono::milliseconds kExitGrace{250};

struct Output {
  bool exited = false;      // ended by exit (not by a signal)
  int code = -1;            // exit status when exited
  int signal = 0;           // the ending signal when not exited
  bool core_dumped = false; // the system reported a core dump
  bool timed_out = false;   // killed because the time limit ran out
  bool truncated = false;   // a stream was longer than max_output
  std::string out;          // standard output (raw bytes)
  std::string err;          // standard error (raw bytes)

  bool success() const { return exited && code == 0; }
};

// Runs `program` (a path when it holds "/", else looked up through PATH) with
// `args` (argument 0 excluded) and waits for it to end. The child starts with
// its three standard streams and no other descriptor of this process.
// Standard input is written while both outputs are read, until it is all
// written, the child refuses it or the child ends. Once the child has ended,
// the run finishes as soon as its outputs close, or after kExitGrace when
// something it started still holds them. A relative path is taken from this
// process's working folder, whatever `cwd` says. Error: the operating
// system's text when the program could not be started.
Result<Output> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text with white space trimmed at both ends.
std::string trim(std::string_view text);

// A count a program printed: an unsigned decimal that fits in 64 bits, with at
// most one leading "+"; none for anything else (the empty text included).
std::optional<std::uint64_t> parse_count(std::string_view text);

// The signal's name, e.g. "SIGKILL"; "" for a number without one.
std::string signal_name(int sig);

// The signal as shown to people: "9 (SIGKILL)", or "40" for one without a name.
std::string signal_text(int sig);

// The operating system's text for an errno value.
std::string os_error(int errnum);

}  // namespace dravelle::proc
