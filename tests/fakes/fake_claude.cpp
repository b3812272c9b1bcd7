// A test stand-in for the Claude command-line tool (never shipped): reads the
// prompt on standard input and behaves as FAKE_CLAUDE_MODE says.
//   answer (default)  prints "Answer to: " and the prompt
//   blank             prints only white space
//   fail              prints "  boom" and a line end on standard error, exit 1
//   fail-silent       exit 1, prints nothing
//   long-error        1000 characters on standard error, exit 1
//   sleep             sleeps 60 seconds
//   quiet-sleep       closes both outputs, then sleeps 60 seconds
//   flood             writes FAKE_CLAUDE_BYTES (default 3,000,000) bytes "y" on
//                     standard output without reading its input, then exit 0
//   kill              ends itself with SIGKILL
//   echo-error        writes its standard input to standard error, exit 1
//   kill-unnamed      ends itself with signal 40, which has no name
// FAKE_CLAUDE_LOG names a file that gets its arguments (one a line), then
// "cwd=<working folder>", then "key=<ANTHROPIC_API_KEY or unset>" and
// "token=<ANTHROPIC_AUTH_TOKEN or unset>", then "stdin-bytes=<n>".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string env(const char* name, const char* dflt = "") {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t put = ::write(fd, s.data() + done, s.size() - done);
    if (put <= 0) return;  // a closed pipe ends the output, not the program
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = env("FAKE_CLAUDE_MODE", "answer");
  std::string prompt;
  if (mode != "flood") prompt.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (const std::string log = env("FAKE_CLAUDE_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    char cwd[4096];
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    out << "key=" << env("ANTHROPIC_API_KEY", "unset") << "\n";
    out << "token=" << env("ANTHROPIC_AUTH_TOKEN", "unset") << "\n";
    out << "stdin-bytes=" << prompt.size() << "\n";
  }
  if (mode == "answer") write_all(1, "Answer to: " + prompt);
  else if (mode == "blank") write_all(1, " \n\t \n");
  else if (mode == "fail") { write_all(2, "  boom\n"); return 1; }
  else if (mode == "fail-silent") return 1;
  else if (mode == "long-error") { write_all(2, std::string(1000, 'e')); return 1; }
  else if (mode == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
  else if (mode == "quiet-sleep") {
    ::close(1);
    ::close(2);
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  else if (mode == "flood") write_all(1, std::string(std::stoul(env("FAKE_CLAUDE_BYTES", "3000000")), 'y'));
  else if (mode == "kill") ::raise(SIGKILL);
  else if (mode == "echo-error") { write_all(2, prompt); return 1; }
  else if (mode == "kill-unnamed") ::raise(40);
  else { write_all(2, "fake claude: unknown mode " + mode + "\n"); return 2; }
  return 0;
}
