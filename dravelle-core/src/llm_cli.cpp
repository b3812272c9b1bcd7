#include "llm_cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "process.h"
#include "wspace.h"

namespace dravelle::llm {

namespace fs = std::filesystem;

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

Result<std::string> run_process(const std::string& program, const std::vector<std::string>& args,
                                std::string_view input, const fs::path& cwd, std::chrono::milliseconds timeout) {
  proc::RunOptions o;
  o.stdin_data = std::string(input);
  // Removed whether set or not: a child never picks up a key from our environment.
  o.unset_env = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
  o.timeout = timeout;
  o.max_output = kStdoutCap;
  o.max_error = kStderrCap;
  o.close_at_cap = true;
  o.cwd = cwd;
  auto ran = proc::run(program, args, o);
  if (!ran) return fail("Could not start " + program + ": " + ran.error());
  if (ran->timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fail("Timed out after " + std::to_string(secs) + " seconds.");
  }
  if (ran->success()) return proc::lossy_utf8(ran->out);
  const std::string err = trim_white_space(proc::lossy_utf8(ran->err));
  if (!err.empty()) return fail(first_chars(err, 400));
  std::string status;
  if (ran->exited) {
    status = "exit status: " + std::to_string(ran->code);
  } else {
    status = "signal: " + proc::signal_text(ran->signal);
    if (ran->core_dumped) status += " (core dumped)";
  }
  return fail("The program stopped with " + status + ".");
}

const std::vector<std::string>& cli_args() {
  static const std::vector<std::string> args = {
      "-p",           "--output-format", "text", "--permission-mode", "plan", "--max-turns", "1",
      "--no-session-persistence", "--disallowedTools", "Bash,Edit,Write,Read,Glob,Grep,WebFetch,WebSearch,NotebookEdit,Task"};
  return args;
}

std::vector<fs::path> claude_places(const fs::path& home) {
  // The two system-wide places are fixed; DRAVELLE_CLAUDE_DIR moves both into
  // one folder so a machine without them can point at a tool of its own.
  fs::path system_a = "/opt/homebrew/bin/claude", system_b = "/usr/local/bin/claude";
  if (const char* dir = std::getenv("DRAVELLE_CLAUDE_DIR"); dir && *dir) system_a = system_b = fs::path(dir) / "claude";
  std::vector<fs::path> places = {home / ".local/bin/claude", home / ".claude/local/claude", system_a, system_b,
                                  home / ".npm-global/bin/claude"};
  std::vector<fs::path> versions;
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm/versions/node", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) versions.push_back(it->path());
  // path's operator< compares component by component, each as bytes on this system.
  std::sort(versions.begin(), versions.end());
  std::reverse(versions.begin(), versions.end());
  for (const auto& v : versions) places.push_back(v / "bin/claude");
  return places;
}

std::optional<fs::path> find_claude(const fs::path& home) {
  for (const auto& place : claude_places(home)) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return place;
  }
  return std::nullopt;
}

Result<std::string> ask_cli(const fs::path& home, std::string_view prompt, std::chrono::seconds timeout) {
  auto tool = find_claude(home);
  if (!tool) return fail(kNoClaudeText);
  std::error_code ec;
  const fs::path work = fs::temp_directory_path(ec) / "dravelle-ask";
  if (!ec) fs::create_directories(work, ec);
  if (ec) return fail(ec.message());
  auto answer = run_process(tool->string(), cli_args(), prompt, work, timeout);
  if (!answer) return answer;
  if (trim_white_space(*answer).empty()) return fail(kEmptyAnswerText);
  return answer;
}

}  // namespace dravelle::llm
