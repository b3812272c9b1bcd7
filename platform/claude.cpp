// Stand-in for the Claude command-line tool on this Linux machine: it takes
// only the argument list Dravelle gives the real tool, reads the prompt on
// standard input and answers offline on standard output. A cleanup-plan prompt
// gets a "dravelle-plan/1" reply proposing the items the report marks safe, a
// security-review prompt a "dravelle-review/1" reply flagging nothing, anything
// else one line saying this is the stand-in. Not a model: nothing leaves the machine.
//
//   claude -p --output-format text --permission-mode plan --max-turns 1
//          --no-session-persistence --disallowedTools Bash,Edit,...,Task  < prompt
//
// Exit status: 0 answered, 1 no prompt, 2 any other argument list (usage on stderr).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "standin_answer.h"

namespace {

// Prompts beyond this are cut; the rest is still read so the writer never sees a broken pipe.
constexpr std::size_t kMaxPrompt = 8'000'000;

const std::vector<std::string_view> kArgs = {
    "-p", "--output-format", "text", "--permission-mode", "plan", "--max-turns", "1", "--no-session-persistence",
    "--disallowedTools", "Bash,Edit,Write,Read,Glob,Grep,WebFetch,WebSearch,NotebookEdit,Task"};

std::string read_stdin() {
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxPrompt - in.size();
    in.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  return in;
}

bool write_all(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool same = static_cast<std::size_t>(argc - 1) == kArgs.size();
  for (int i = 1; same && i < argc; ++i) same = kArgs[static_cast<std::size_t>(i - 1)] == argv[i];
  if (!same) {
    std::string usage = "usage: claude";
    for (auto a : kArgs) usage.append(" ").append(a);
    std::fprintf(stderr, "%s < prompt\n(Dravelle's local stand-in for the Claude tool accepts only this argument list.)\n",
                 usage.c_str());
    return 2;
  }
  const std::string prompt = read_stdin();
  if (prompt.find_first_not_of(" \t\r\n") == std::string::npos) {
    std::fprintf(stderr, "Error: no prompt was given on standard input.\n");
    return 1;
  }
  return write_all(standin::answer(prompt, "the Claude tool") + "\n") ? 0 : 1;
}
