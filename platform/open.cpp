// Stand-in for macOS `open`, for Linux test and run environments.
//
//   open <address or path>   hand it to the desktop
//   open -R <path>           show it in its folder (the folder is opened)
//   open -n <bundle>         start a new copy of the program in the bundle:
//                            <bundle>/Contents/MacOS/<its one executable>,
//                            detached from this process (a program file given
//                            in place of a bundle is started as it is, since
//                            a build on this machine is no bundle)
//
// With DRAVELLE_OPEN_LOG set, each request is only recorded: one line appended
// to that file, the arguments separated by tabs; nothing is opened or started,
// so tests see what would have been opened. Otherwise addresses and folders go
// to `xdg-open` when there is a desktop (DISPLAY or WAYLAND_DISPLAY set and
// xdg-open on PATH); without one they are dropped, as nothing could show them.
// A usage error exits with status 1 and a message on standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "open (stand-in): " << why << "\n"
            << "usage: open <address or path> | open -R <path> | open -n <bundle>\n";
  std::exit(1);
}

bool has_desktop() {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return false;
  std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((fs::path(dir) / "xdg-open").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts argv detached and returns without waiting for it: in its own
// session, not our child, with /dev/null for its standard streams and no
// other descriptor, so nothing it lives on with (a browser may run for days)
// belongs to whoever ran us.
bool start_detached(const std::vector<std::string>& argv) {
  pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int fd = 0; fd <= 2; ++fd)
      if (::dup2(null, fd) < 0) ::_exit(127);
    ::closefrom(3);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The one executable file directly inside <bundle>/Contents/MacOS, or the
// program file itself.
fs::path bundle_program(const fs::path& bundle) {
  std::error_code ec;
  if (fs::is_regular_file(bundle, ec) && ::access(bundle.c_str(), X_OK) == 0) return bundle;
  fs::path dir = bundle / "Contents" / "MacOS";
  fs::path found;
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && ::access(e.path().c_str(), X_OK) == 0) {
      found = e.path();
      ++count;
    }
  }
  if (count != 1) return {};
  return found;
}

void desktop_open(const std::string& what) {
  if (!has_desktop()) return;
  start_detached({"xdg-open", what});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage("nothing to open");

  if (std::string log = env("DRAVELLE_OPEN_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? "\t" : "") << args[i];
    out << '\n';
    return out ? 0 : 1;
  }

  if (args[0] == "-n") {
    if (args.size() != 2) usage("-n takes one bundle");
    fs::path program = bundle_program(args[1]);
    if (program.empty()) {
      std::cerr << "Unable to find application named '" << args[1] << "'\n";
      return 1;
    }
    return start_detached({program.string()}) ? 0 : 1;
  }
  if (args[0] == "-R") {
    if (args.size() != 2) usage("-R takes one path");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(args[1], ec))) {
      std::cerr << "The file " << args[1] << " does not exist.\n";
      return 1;
    }
    desktop_open(fs::path(args[1]).parent_path().string());
    return 0;
  }
  if (args.size() != 1 || args[0].starts_with("-")) usage("unsupported arguments");
  desktop_open(args[0]);
  return 0;
}
