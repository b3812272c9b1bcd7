// Stand-in for macOS `osascript` driving Finder, for Linux test and run environments.
//
// It accepts exactly the Finder scripts the app sends, each as "-e" lines, and
// for scripts that read argv a "--" followed by the data:
//   move to the Trash and answer where it landed   (1 path)   -> prints the POSIX path
//   plain delete (move to the Trash, no answer)     (1 path)
//   move an item into a folder                      (2 paths: item, folder)
//   count items of trash                            -> prints the number and a line end
//   empty the trash
//   open trash, then activate                       (recorded only)
// Any other argument list or script fails with exit status 2 and a message on
// standard error. Finder errors exit with status 1 and a text carrying Finder's
// number: -1728 for an item that cannot be found by a delete, -43 for a move
// whose item or folder is missing, -48 when the folder already holds the name.
//
// The Trash is $HOME/.Trash, created on first use. A name already taken there
// gets " 2", " 3", ... (before the extension of a file: "a 2.txt"). Folders are
// answered with a final "/". Moves are renames; across file systems the item
// is copied and the original removed.
//
// Environment for tests:
//   DRAVELLE_FAKE_FINDER_FAIL      comma-separated faults:
//        trash           the answering move fails, nothing moves
//        trash-noreport  the answering move moves but prints nothing
//        trash-vanish    the answering move moves, then fails
//        delete          the plain delete fails
//        putback         the move into a folder fails (not a missing item)
//        count, empty, open   that script fails
//   DRAVELLE_FAKE_FINDER_COUNT     printed by the count script in place of the count
//   DRAVELLE_FAKE_FINDER_DELAY_MS  sleep before each move
//   DRAVELLE_FAKE_FINDER_EMPTY_GATE  a folder: emptying first creates the file
//                                  "reached" in it, then waits until the file
//                                  "open" is there (or the folder is gone, or two
//                                  minutes passed), so a test holds an emptying
//                                  under way as long as it needs, without timing
//   DRAVELLE_FAKE_FINDER_LOG       file to which each request appends one line:
//                                  its kind, then its data, separated by tabs

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Script {
  const char* kind;
  std::vector<std::string> lines;
  std::size_t data;  // how many argv items it reads
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {"trash",
       {"on run argv", "set f to POSIX file (item 1 of argv)", "tell application \"Finder\"", "set r to delete f",
        "return POSIX path of (r as alias)", "end tell", "end run"},
       1},
      {"delete", {"on run argv", "tell application \"Finder\" to delete (POSIX file (item 1 of argv))", "end run"}, 1},
      {"putback",
       {"on run argv", "set s to (POSIX file (item 1 of argv)) as alias",
        "set d to (POSIX file (item 2 of argv)) as alias", "tell application \"Finder\" to move s to d", "end run"},
       2},
      {"count", {"tell application \"Finder\" to count items of trash"}, 0},
      {"empty", {"tell application \"Finder\" to empty the trash"}, 0},
      {"open", {"tell application \"Finder\" to open trash", "tell application \"Finder\" to activate"}, 0},
  };
  return all;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool faulty(const std::string& fault) {
  std::stringstream ss(env("DRAVELLE_FAKE_FINDER_FAIL"));
  std::string item;
  while (std::getline(ss, item, ','))
    if (item == fault) return true;
  return false;
}

[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "osascript (stand-in): " << why << "\n";
  std::exit(2);
}

[[noreturn]] void finder_error(const std::string& message, int number) {
  std::cerr << "osascript: execution error: Finder got an error: " << message << " (" << number << ")\n";
  std::exit(1);
}

bool present(const fs::path& p, struct stat* st = nullptr) {
  struct stat local{};
  return ::lstat(p.c_str(), st ? st : &local) == 0;
}

void log_request(const char* kind, const std::vector<std::string>& data) {
  std::string file = env("DRAVELLE_FAKE_FINDER_LOG");
  if (file.empty()) return;
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << kind;
  for (const auto& d : data) out << '\t' << d;
  out << '\n';
}

void delay() {
  std::string ms = env("DRAVELLE_FAKE_FINDER_DELAY_MS");
  if (!ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms.c_str())));
}

fs::path trash_folder() {
  std::string home = env("HOME");
  if (home.empty()) finder_error("There is no home folder, so there is no Trash.", -1728);
  fs::path t = fs::path(home) / ".Trash";
  std::error_code ec;
  if (!fs::is_directory(t, ec)) {
    fs::create_directories(t, ec);
    if (ec) finder_error("The Trash could not be created: " + ec.message(), -5000);
    ::chmod(t.c_str(), 0700);
  }
  return t;
}

// The first free name for `name` in `folder`: name, "name 2", "name 3", ...
fs::path free_name(const fs::path& folder, const fs::path& name, bool is_folder) {
  if (!present(folder / name)) return folder / name;
  std::string stem = name.native(), ext;
  if (!is_folder && name.has_stem() && name.has_extension() && name.stem() != "") {
    stem = name.stem().native();
    ext = name.extension().native();
  }
  for (int n = 2;; ++n) {
    fs::path candidate = folder / (stem + " " + std::to_string(n) + ext);
    if (!present(candidate)) return candidate;
  }
}

// Moves `from` to `to` (which must be free); across file systems by copy and removal.
void move_item(const fs::path& from, const fs::path& to) {
  delay();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL) {  // a file system that cannot refuse to replace
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    err = errno;
  }
  if (err != EXDEV) finder_error("The operation can't be completed: " + std::string(std::strerror(err)), -5000);
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    finder_error("The item could not be copied: " + ec.message(), -5000);
  }
  fs::remove_all(from, ec);
  if (ec) finder_error("The original could not be removed after copying: " + ec.message(), -5000);
}

std::string no_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Moves the item to the Trash; returns where it landed.
fs::path to_trash(const std::string& arg) {
  fs::path item = no_trailing_slash(arg);
  struct stat st{};
  if (arg.empty() || !present(item, &st)) finder_error("Can't get POSIX file \"" + arg + "\".", -1728);
  fs::path folder = trash_folder();
  fs::path landing = free_name(folder, item.filename(), S_ISDIR(st.st_mode));
  move_item(item, landing);
  return landing;
}

int run_trash(const std::vector<std::string>& data) {
  if (faulty("trash")) finder_error("The operation can't be completed.", -10000);
  fs::path landing = to_trash(data[0]);
  if (faulty("trash-vanish")) finder_error("Can't make the result into type alias.", -1700);
  if (faulty("trash-noreport")) return 0;
  struct stat st{};
  bool folder = present(landing, &st) && S_ISDIR(st.st_mode);
  std::cout << landing.native() << (folder ? "/" : "") << "\n";
  return 0;
}

int run_delete(const std::vector<std::string>& data) {
  if (faulty("delete")) finder_error("The operation can't be completed.", -10000);
  to_trash(data[0]);
  return 0;
}

int run_putback(const std::vector<std::string>& data) {
  fs::path item = no_trailing_slash(data[0]);
  fs::path folder = no_trailing_slash(data[1]);
  if (data[0].empty() || !present(item)) finder_error("File " + data[0] + " wasn't found.", -43);
  std::error_code ec;
  if (data[1].empty() || !fs::exists(folder, ec)) finder_error("File " + data[1] + " wasn't found.", -43);
  if (!fs::is_directory(folder, ec)) finder_error("Can't move an item into something that is not a folder.", -1700);
  if (faulty("putback")) finder_error("The operation can't be completed.", -10000);
  fs::path dest = folder / item.filename();
  if (present(dest)) finder_error("An item with the same name already exists in this location.", -48);
  move_item(item, dest);
  return 0;
}

int run_count() {
  if (faulty("count")) finder_error("The Trash could not be counted.", -10000);
  if (const char* fake = std::getenv("DRAVELLE_FAKE_FINDER_COUNT")) {
    std::cout << fake;
    return 0;
  }
  std::uint64_t n = 0;
  std::error_code ec;
  fs::path t = fs::path(env("HOME")) / ".Trash";
  if (!env("HOME").empty() && fs::is_directory(t, ec))
    for (auto it = fs::directory_iterator(t, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  std::cout << n << "\n";
  return 0;
}

void wait_at_empty_gate() {
  const std::string gate = env("DRAVELLE_FAKE_FINDER_EMPTY_GATE");
  if (gate.empty()) return;
  const fs::path folder(gate);
  { std::ofstream(folder / "reached", std::ios::app); }
  std::error_code ec;
  for (int i = 0; i < 2400 && !present(folder / "open") && fs::is_directory(folder, ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int run_empty() {
  wait_at_empty_gate();
  if (faulty("empty")) finder_error("The Trash could not be emptied because an item is in use.", -8003);
  // Only a real folder is the Trash: emptying through a link would delete
  // whatever folder it leads to. Inside it, links are removed as links.
  struct stat st{};
  if (!env("HOME").empty() && present(fs::path(env("HOME")) / ".Trash", &st) && !S_ISDIR(st.st_mode))
    finder_error("The Trash is not a folder.", -5000);
  fs::path t = trash_folder();
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(t, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec) finder_error("The Trash could not be read: " + ec.message(), -5000);
  for (const auto& e : entries) {
    fs::remove_all(e, ec);
    if (ec) finder_error("An item could not be deleted: " + ec.message(), -5000);
  }
  return 0;
}

int run_open() {
  if (faulty("open")) finder_error("The Trash could not be opened.", -10000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines, data;
  int i = 1;
  for (; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a != "-e") usage_error("only -e script lines and -- data are understood, not \"" + a + "\"");
    if (i + 1 >= argc) usage_error("-e needs a script line");
    lines.push_back(argv[i + 1]);
  }
  bool has_data = i < argc;  // stopped at "--"
  for (++i; i < argc; ++i) data.push_back(argv[i]);
  if (lines.empty()) usage_error("no script given");

  for (const auto& s : scripts()) {
    if (s.lines != lines) continue;
    if (data.size() != s.data || has_data != (s.data > 0))
      usage_error(std::string("the ") + s.kind + " script takes " + std::to_string(s.data) + " argument(s) after --");
    log_request(s.kind, data);
    const std::string kind = s.kind;
    if (kind == "trash") return run_trash(data);
    if (kind == "delete") return run_delete(data);
    if (kind == "putback") return run_putback(data);
    if (kind == "count") return run_count();
    if (kind == "empty") return run_empty();
    return run_open();
  }
  std::string shown;
  for (const auto& l : lines) shown += "\n  " + l;
  usage_error("script not understood:" + shown);
}
