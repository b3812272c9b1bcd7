#include "llm_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {

// The temporary folder: TMPDIR when set, else /tmp. Unlike the standard
// library's lookup it need not exist yet: it is made with the working folder.
fs::path temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

// A real folder (not a link) of the user running us that nobody else may write in.
bool ours_alone(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The working folder of one run; made_for_this_run tells the caller to remove it afterwards.
Result<fs::path> cli_work_folder(bool& made_for_this_run) {
  made_for_this_run = false;
  const fs::path tmp = temp_folder();
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail(ec.message());
  // The tool takes instructions and settings from the folder it starts in. In
  // a temporary folder that other users share, the name may already be theirs,
  // with their files in it: then a new private folder is made for this run.
  const fs::path work = tmp / kCliWorkName;
  if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) return fail(proc::os_error(errno));
  if (ours_alone(work)) return work;
  std::string private_dir = (tmp / (std::string(kCliWorkName) + "-XXXXXX")).string();
  if (!::mkdtemp(private_dir.data())) return fail(proc::os_error(errno));
  made_for_this_run = true;
  return fs::path(private_dir);
}

}  // namespace

Result<std::string> ask_cli(const fs::path& home, std::string_view prompt, std::chrono::seconds timeout) {
  auto tool = find_claude(home);
  if (!tool) return fail(kNoClaudeText);
  bool made_for_this_run = false;
  auto work = cli_work_folder(made_for_this_run);
  if (!work) return fail(work.error());
  auto answer = run_process(tool->string(), cli_args(), prompt, *work, timeout);
  if (made_for_this_run) {
    std::error_code ec;
    fs::remove_all(*work, ec);
  }
  if (!answer) return answer;
  if (trim_white_space(*answer).empty()) return fail(kEmptyAnswerText);
  return answer;
}

}  // namespace dravelle::llm
