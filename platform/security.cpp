// Stand-in for macOS `security`, keeping the app's generic passwords on Linux test and run machines.
//
// This is a stand-in, not a store of record: passwords are kept in clear in
// $HOME/.local/share/dravelle-keychain-standin/items.json (file mode 0600,
// folder 0700), keyed by service and account. Every change holds an exclusive
// flock on ".lock" in that folder while it reads, changes and writes the
// store, and writes a fresh file that is renamed into place, so tools running
// at once never lose each other's items. It answers only what the app relies on:
//   find-generic-password -s <service> -a <account> -w
//       prints the password and a line end; exit 0
//   add-generic-password [-U] -s <service> -a <account> [-l <label>] -w <password>
//       stores (with -U replaces) the item; exit 0; without -U an existing item
//       fails with exit 45 ("already exists")
//   delete-generic-password -s <service> -a <account>
//       removes the item; exit 0
//   -i  reads such commands from standard input, one a line, words split at
//       spaces, double quotes grouping a word; a failing command prints its
//       error and the run goes on; after the input ends, exit 0 when every
//       command succeeded, else the status of the last one that failed
// A missing item fails with "security: SecKeychainSearchCopyNext: The specified
// item could not be found in the keychain." on standard error and exit 44, as
// the real tool does. Anything else is a usage error: exit 2.
//
// Environment for tests:
//   DRAVELLE_FAKE_SECURITY_LOG   file to which each run appends its argument
//                                list (tab-separated, one line per run)
//   DRAVELLE_FAKE_SECURITY_FAIL  comma-separated faults: "add" (saving stores
//                                nothing, exit 0), "find" (exit 36, a
//                                locked keychain), "delete" (exit 1 with an
//                                error of its own), "garble" (find answers a
//                                different password)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNotFound =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool faulty(const std::string& fault) {
  std::stringstream ss(env("DRAVELLE_FAKE_SECURITY_FAIL"));
  std::string item;
  while (std::getline(ss, item, ','))
    if (item == fault) return true;
  return false;
}

void log_run(int argc, char** argv) {
  const std::string file = env("DRAVELLE_FAKE_SECURITY_LOG");
  if (file.empty()) return;
  std::ofstream out(file, std::ios::app | std::ios::binary);
  for (int i = 1; i < argc; ++i) out << (i > 1 ? "\t" : "") << argv[i];
  out << '\n';
}

struct Failure {
  int code;
  std::string message;
};

fs::path store_dir() {
  const std::string home = env("HOME");
  if (home.empty()) throw Failure{1, "security (stand-in): HOME is not set"};
  return fs::path(home) / ".local/share/dravelle-keychain-standin";
}

Failure store_error(const std::string& what) {
  return Failure{1, "security (stand-in): " + what + ": " + std::strerror(errno)};
}

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::size_t kMaxStore = 1u << 20;

// The items in the folder `dir`; none when the file is missing. A store that
// cannot be read whole is an error, never an empty store that the next save
// would write over every item with.
json load_at(int dir) {
  Fd fd(::openat(dir, "items.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) {
    if (errno == ENOENT) return json::object();
    throw store_error("cannot read the store");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw store_error("cannot read the store");
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > kMaxStore) throw Failure{1, "security (stand-in): the store is too large"};
  }
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) throw Failure{1, "security (stand-in): the store is damaged"};
  return j;
}

// The store folder, opened without following a link; none when it does not exist yet.
int open_store_dir(bool create) {
  const fs::path dir = store_dir();
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Failure{1, "security (stand-in): cannot make " + dir.string()};
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && !create && errno == ENOENT) return -1;
  if (fd < 0) throw store_error("cannot open " + dir.string());
  if (create && ::fchmod(fd, 0700) != 0) {
    const Failure f = store_error("cannot protect " + dir.string());
    ::close(fd);
    throw f;
  }
  return fd;
}

json load() {
  Fd dir(open_store_dir(false));
  return dir.fd < 0 ? json::object() : load_at(dir.fd);
}

// Writes the items into a fresh file (created exclusively, synced) and renames
// it over the store, so a reader sees the old store or the new one, never half.
void save_at(int dir, const json& items) {
  const std::string tmp = "items.json." + std::to_string(::getpid()) + ".tmp";
  (void)::unlinkat(dir, tmp.c_str(), 0);  // left by a process of the same id that died; we hold the lock
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) throw store_error("cannot write the store");
  const std::string text = items.dump(2, ' ', false, json::error_handler_t::replace);
  std::string_view rest = text;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd.fd) == 0;
  ok = ::close(fd.fd) == 0 && ok;
  fd.fd = -1;
  if (!ok || ::renameat(dir, tmp.c_str(), dir, "items.json") != 0) {
    const Failure f = store_error("cannot write the store");
    (void)::unlinkat(dir, tmp.c_str(), 0);
    throw f;
  }
  (void)::fsync(dir);
}

// Reads, changes and writes the store under an exclusive lock on its lock
// file, so changes made by processes running at once never undo each other.
template <typename Change>
void change_store(Change change) {
  Fd dir(open_store_dir(true));
  Fd lock(::openat(dir.fd, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (lock.fd < 0) throw store_error("cannot open the store's lock");
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) throw store_error("cannot lock the store");
  json items = load_at(dir.fd);
  change(items);
  save_at(dir.fd, items);
}

std::string item_key(const std::string& service, const std::string& account) { return service + "\n" + account; }

// One command; throws Failure for the tool's errors.
void command(const std::vector<std::string>& words) {
  if (words.empty()) throw Failure{2, "security (stand-in): no command"};
  const std::string& verb = words[0];
  if (verb != "find-generic-password" && verb != "add-generic-password" && verb != "delete-generic-password")
    throw Failure{2, "security (stand-in): unknown command " + verb};
  std::string service, account, password, label;
  bool have_s = false, have_a = false, have_w = false, update = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto value = [&](std::string& into, bool* flag) {
      if (i + 1 >= words.size()) throw Failure{2, "security (stand-in): " + w + " needs a value"};
      into = words[++i];
      if (flag) *flag = true;
    };
    if (w == "-s") value(service, &have_s);
    else if (w == "-a") value(account, &have_a);
    else if (w == "-l") value(label, nullptr);
    else if (w == "-U" && verb == "add-generic-password") update = true;
    else if (w == "-w" && verb == "add-generic-password") value(password, &have_w);
    else if (w == "-w" && verb == "find-generic-password") have_w = true;
    else throw Failure{2, "security (stand-in): unknown option " + w};
  }
  if (!have_s || !have_a) throw Failure{2, "security (stand-in): -s and -a are required"};
  const std::string key = item_key(service, account);

  if (verb == "find-generic-password") {
    if (!have_w) throw Failure{2, "security (stand-in): only -w output is supported"};
    if (faulty("find")) throw Failure{36, "security: SecKeychainSearchCopyNext: User interaction is not allowed."};
    json items = load();
    auto it = items.find(key);
    if (it == items.end() || !it->is_object() || !(*it)["password"].is_string()) throw Failure{44, kNotFound};
    std::string pw = (*it)["password"].get<std::string>();
    if (faulty("garble")) pw += "x";
    std::cout << pw << "\n";
  } else if (verb == "add-generic-password") {
    if (!have_w) throw Failure{2, "security (stand-in): -w <password> is required"};
    if (faulty("add")) return;
    change_store([&](json& items) {
      if (items.contains(key) && !update)
        throw Failure{45,
                      "security: SecKeychainItemCreateFromContent: The specified item already exists in the keychain."};
      items[key] = {{"service", service}, {"account", account}, {"label", label}, {"password", password}};
    });
  } else if (verb == "delete-generic-password") {
    if (faulty("delete")) throw Failure{1, "security: SecKeychainItemDelete: The keychain is read-only."};
    change_store([&](json& items) {
      if (!items.contains(key)) throw Failure{44, kNotFound};
      items.erase(key);
    });
  } else {
    throw Failure{2, "security (stand-in): unknown command " + verb};
  }
}

// Splits a line of -i input into words: spaces separate, double quotes group.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t' || c == '\r') && !quoted) {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  log_run(argc, argv);
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "-i") {
    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
      auto words = words_of(line);
      if (words.empty()) continue;
      if (words[0] == "quit" || words[0] == "exit") break;
      try {
        command(words);
      } catch (const Failure& f) {
        std::cerr << f.message << "\n";
        status = f.code;
      }
    }
    return status;
  }
  try {
    command(args);
  } catch (const Failure& f) {
    std::cerr << f.message << "\n";
    return f.code;
  }
  return 0;
}
