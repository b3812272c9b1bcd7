// Asking Claude through its command-line tool, and the bounded runner every Claude, curl and keychain-save run goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dravelle::llm {

inline constexpr std::size_t kStdoutCap = 2'000'000;  // bytes of standard output kept
inline constexpr std::size_t kStderrCap = 64'000;     // bytes of standard error kept

inline constexpr const char* kNoClaudeText =
    "Claude is not installed on this Mac (Claude Code CLI not found). Use Open Claude instead, or set up an API "
    "key in Settings.";
inline constexpr const char* kCliWorkName = "dravelle-ask";
inline constexpr const char* kEmptyAnswerText = "Claude answered with nothing. Try again.";

// Runs `program` (exactly as given; no shell) with `args`, `input` on standard
// input and `cwd` as working folder, in an environment without
// ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN. Returns the whole standard
// output (lossy UTF-8, at most kStdoutCap bytes) when it exits with 0.
// Errors: "Could not start <program>: <os error>", "Timed out after <n>
// seconds." (the child is killed), the first 400 characters of its trimmed
// standard error, or "The program stopped with <status>.".
Result<std::string> run_process(const std::string& program, const std::vector<std::string>& args,
                                std::string_view input, const std::filesystem::path& cwd,
                                std::chrono::milliseconds timeout);

// The Claude tool's ten fixed arguments: print mode, one turn, no session, its own tools disallowed.
const std::vector<std::string>& cli_args();

// The places the Claude tool is looked for, in order: five fixed ones, then
// each folder of home/.nvm/versions/node in descending path order joined with
// "bin/claude". An empty home gives relative places. When DRAVELLE_CLAUDE_DIR
// is set and not empty, the two system-wide places (third and fourth) are both
// <DRAVELLE_CLAUDE_DIR>/claude.
std::vector<std::filesystem::path> claude_places(const std::filesystem::path& home);

// The first of claude_places that is a regular file (links followed); none when none is.
std::optional<std::filesystem::path> find_claude(const std::filesystem::path& home);

// Claude's answer to `prompt`, untrimmed. The tool runs in kCliWorkName in the
// temporary folder (TMPDIR or /tmp, made with its parents when missing),
// created 0700 and used only when it is a real folder of ours that nobody else
// may write in; otherwise in a new private folder beside it, made for this run
// and removed afterwards. Errors: kNoClaudeText, the os text when no working
// folder can be made, run_process's texts, kEmptyAnswerText for an answer of
// only white space.
Result<std::string> ask_cli(const std::filesystem::path& home, std::string_view prompt,
                            std::chrono::seconds timeout);

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view utf8, std::size_t n);

}  // namespace dravelle::llm
