/*
 * Picks one self-test from the command-line switches and runs it. The choices are the end-to-end
 * Trash round trip with its report file, a scan of a folder made unreadable, and an install of a
 * bundle into given folders. run_selftest_switch is the entry main calls first. Each runner
 * computes an exit status in a function that prints to a given stream, then end_process flushes
 * both standard streams and exits with it. Every runner checks require_home before it touches
 * anything. The page's selftest command runs the same Trash round trip on the blocking pool while
 * it holds the Trash guard.
 */
#include "selftest_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "atomic_file.h"
#include "cmd_system.h"
#include "e2e.h"
#include "env.h"
#include "install.h"
#include "mactrash.h"
#include "process.h"
#include "rules.h"
#include "runtime.h"
#include "scan.h"
#include "selftest_ai.h"
#include "undo.h"

namespace dravelle::app {

namespace fs = std::filesystem;

namespace {

// The switches in the order they are tested.
const char* const kSwitches[] = {"--selftest-install", "--selftest-ai", "--selftest-denied", "--selftest"};

// Both streams are flushed explicitly so that everything printed is out of the stream buffers
// before the process ends.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(code);
}

// A text in double quotes with quotes and backslashes escaped.
std::string in_quotes(const std::string& s) {
  // Only quotes and backslashes get a backslash in front. For example, the text a"b becomes "a\"b"
  // with the surrounding quotes.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the whole text in place, replacing the file. Error: the system's text.
Status write_in_place(const fs::path& path, const std::string& text) {
  // O_TRUNC writes through whatever the path leads to, links included, because this writer serves
  // a path the user named. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(proc::os_error(errno));
  std::size_t off = 0;
  // write may take fewer bytes than asked. The loop moves off forward by n until every byte is
  // out, and it retries when a signal interrupted the call.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return fail(proc::os_error(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // A failing close can report a write error that was held back until then, so it also counts as
  // failure.
  if (::close(fd) != 0) return fail(proc::os_error(errno));
  return {};
}

// A self-test run without a usable home writes nothing and fails.
int refused_without_home(std::ostream& out, const std::string& why) {
  out << "FAIL " << why << "\n";
  return 1;
}

}  // namespace

// Priority comes from kSwitches, not from where the argument stands. With both --selftest and
// --selftest-ai present, the AI test wins. Matching is exact equality, so --selftest=1 matches
// nothing.
std::optional<std::string> selftest_switch(const std::vector<std::string>& args) {
  for (const char* s : kSwitches) {
    if (std::find(args.begin(), args.end(), s) != args.end()) return std::string(s);
  }
  return std::nullopt;
}

// Every runner is noreturn, so a matched switch never comes back here. Only -1 is ever returned,
// and main then goes on to build the shell.
int run_selftest_switch(const std::vector<std::string>& args) {
  const auto which = selftest_switch(args);
  if (!which) return -1;
  if (*which == "--selftest-install") run_install_cli(args);
  if (*which == "--selftest-ai") run_ai_selftest();
  if (*which == "--selftest-denied") run_denied_selftest();
  // Reached only for plain --selftest, the last switch left.
  run_selftest_cli(args);
}

int selftest_cli(const std::vector<std::string>& args, std::ostream& out) {
  if (auto h = require_home(); !h) return refused_without_home(out, h.error());
  const fs::path h = home();
  const fs::path trash = h / ".Trash";
  const mactrash::MacTrash trasher(h);
  const mactrash::FinderMover mover;
  const auto steps = e2e::run_e2e(h, trasher, mover, trash, [] { return mactrash::finder_trash_count(); });
  const auto report = e2e::format_report(std::string(kVersion), steps);

  fs::path path = data_dir() / "selftest-report.txt";
  const auto flag = std::find(args.begin(), args.end(), "--report");
  // --report with nothing after it keeps the data-folder path. For example, args ending in
  // "--report" leave chosen false.
  const bool chosen = flag != args.end() && flag + 1 != args.end();
  if (chosen) path = *(flag + 1);

  std::error_code ec;
  // A failure to create the parent is ignored here; the write that follows then fails and reports
  // the system's error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // In the data folder the report is written like every stored file there: a
  // new file renamed onto the name, never through whatever stands at it (a
  // link, or a hard link to a file elsewhere). A path the user named is
  // written where it leads.
  const auto written = chosen ? write_in_place(path, report.text) : write_atomic_file(path, report.text);

  out << report.text;
  if (written) {
    out << "\nReport written to " << path.string() << "\n";
  } else {
    out << "\nCould not write the report to " << path.string() << ": " << written.error() << "\n";
  }
  // The report is printed either way. The exit is 0 only when the report passed and the write
  // succeeded.
  return report.passed && written ? 0 : 1;
}

int denied_selftest(std::ostream& out) {
  if (auto h = require_home(); !h) return refused_without_home(out, h.error());
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec) / ("dvl-denied-" + std::to_string(::getpid()));
  const fs::path test_home = base / "home";
  const fs::path app = test_home / "Library/Developer/Xcode/DerivedData/App";
  const fs::path priv = app / "Private";
  // The base must be new and ours: in a shared temporary folder someone else
  // could have planted it, with links leading elsewhere. Then nothing is
  // written there and the test fails.
  const bool ours = ::mkdir(base.c_str(), 0700) == 0;
  // Only in a base this run made: a fake home with an 8000-byte object file the scan can size, and
  // a Private folder holding one file.
  if (ours) {
    fs::create_directories(priv, ec);
    std::ofstream obj(app / "x.o", std::ios::binary | std::ios::trunc);
    const std::string bytes(8000, '\x01');
    obj.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream secret(priv / "s.bin", std::ios::binary | std::ios::trunc);
    secret << "x";
  }
  // Permissions are dropped only after the files inside are written. The scan then cannot enter
  // Private and has to list it as skipped.
  if (ours) fs::permissions(priv, fs::perms::none, ec);

  auto loaded = rules();
  // When the rules fail to load, the scan runs with an empty rule list instead of stopping.
  const std::vector<Rule> in_use = loaded ? *loaded : std::vector<Rule>{};
  // The cancel flag is never set, so the scan runs to its end.
  const std::atomic<bool> never{false};
  auto scanned = scan_with(test_home, in_use, ScanOptions{}, [](const Progress&) {}, never);
  // Access is given back before anything else so that remove_all at the end can delete Private.
  if (ours) fs::permissions(priv, fs::perms(0755), ec);

  bool pass = false;
  if (!scanned) {
    out << "scan error " << scanned.error() << "\n";
  } else {
    out << "\nskipped = [";
    bool first = true;
    bool reported = false;
    // Every skipped path is printed in quotes. The test passes only when one of them contains
    // DerivedData/App/Private and at least one item has a nonzero size.
    for (const auto& s : scanned->skipped) {
      out << (first ? "" : ", ") << in_quotes(s);
      first = false;
      reported = reported || s.find("DerivedData/App/Private") != std::string::npos;
    }
    out << "]\n";
    const bool sized = std::any_of(scanned->items.begin(), scanned->items.end(),
                                   [](const Item& i) { return i.size_bytes > 0; });
    pass = reported && sized;
  }
  // Only a base this run created is removed; one found already there is left untouched.
  if (ours) fs::remove_all(base, ec);
  out << (pass ? "PASS denied folder is reported as skipped" : "FAIL denied folder was not reported") << "\n";
  return pass ? 0 : 1;
}

int install_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto h = require_home(); !h) return refused_without_home(out, h.error());
  const auto flag = std::find(args.begin(), args.end(), "--selftest-install");
  // The three operands must follow the switch, so at least four elements must run from flag to the
  // end. With fewer, usage goes to err and the exit is 2.
  if (flag == args.end() || args.end() - flag < 4) {
    err << "usage: --selftest-install <app> <destDir> <trashDir>\n";
    return 2;
  }
  const fs::path app = *(flag + 1);
  const fs::path dest = *(flag + 2);
  const FolderTrash trash(*(flag + 3));

  auto installed = install::install_bundle(app, dest, trash);
  if (!installed) {
    out << "INSTALL FAILED " << installed.error() << "\n";
    return 1;
  }
  out << "INSTALL OK " << installed->dest << " replaced="
      << (installed->replaced ? "Some(" + in_quotes(*installed->replaced) + ")" : std::string("None")) << "\n";
  // The original is trashed only when can_trash_original allows it. If tidying fails, the exit is
  // 1, but INSTALL OK has already been printed.
  const bool tidy = install::can_trash_original(install::Location::elsewhere, app);
  out << "can_trash_original=" << (tidy ? "true" : "false") << "\n";
  if (tidy) {
    if (auto done = install::trash_original(app, install::Location::elsewhere, trash); !done) {
      out << "TIDY FAILED " << done.error() << "\n";
      return 1;
    }
    out << "ORIGINAL TIDIED\n";
  }
  return 0;
}

void run_selftest_cli(const std::vector<std::string>& args) { end_process(selftest_cli(args, std::cout)); }

void run_denied_selftest() { end_process(denied_selftest(std::cout)); }

void run_install_cli(const std::vector<std::string>& args) { end_process(install_cli(args, std::cout, std::cerr)); }

Answer selftest(Context& ctx, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  // Its round trip goes through the user's own Trash.
  auto trash = TrashGuard::move(ctx.shared);
  if (!trash) return fail(trash.error());
  // The round trip runs on the blocking pool while this task waits for it, and home() is read
  // again inside the job.
  auto steps = ctx.runtime.blocking([] {
    const fs::path h = home();
    return selftest_trash(h, mactrash::MacTrash(h), mactrash::FinderMover(), h / ".Trash");
  });
  // A failed job answers an empty list, not an error.
  if (!steps) return nlohmann::ordered_json::array();
  return nlohmann::ordered_json(*steps);
}

}  // namespace dravelle::app
