// Stand-in for macOS `security`, keeping the app's generic passwords on Linux test and run machines.
//
// This is a stand-in, not a store of record: passwords are kept in clear in
// $HOME/.local/share/dravelle-keychain-standin/items.json (file mode 0600,
// folder 0700), keyed by service and account. It answers only what the app
// relies on:
//   find-generic-password -s <service> -a <account> -w
//       prints the password and a line end; exit 0
//   add-generic-password [-U] -s <service> -a <account> [-l <label>] -w <password>
//       stores (with -U replaces) the item; exit 0; without -U an existing item
//       fails with exit 45 ("already exists")
//   delete-generic-password -s <service> -a <account>
//       removes the item; exit 0
//   -i  reads such commands from standard input, one a line, words split at
//       spaces, double quotes grouping a word; exit 0 after the input ends
//       (a failing command prints its error and the run goes on)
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

json load() {
  const fs::path file = store_dir() / "items.json";
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return json::object();
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, got);
  ::close(fd);
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

void save(const json& items) {
  const fs::path dir = store_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) throw Failure{1, "security (stand-in): cannot make " + dir.string()};
  const fs::path tmp = dir / ("items.json." + std::to_string(::getpid()) + ".tmp");
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{1, std::string("security (stand-in): ") + std::strerror(errno)};
  const std::string text = items.dump(2, ' ', false, json::error_handler_t::replace);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), (dir / "items.json").c_str()) != 0)
    throw Failure{1, "security (stand-in): cannot write the store"};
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
    json items = load();
    if (items.contains(key) && !update)
      throw Failure{45, "security: SecKeychainItemCreateFromContent: The specified item already exists in the keychain."};
    items[key] = {{"service", service}, {"account", account}, {"label", label}, {"password", password}};
    save(items);
  } else if (verb == "delete-generic-password") {
    if (faulty("delete")) throw Failure{1, "security: SecKeychainItemDelete: The keychain is read-only."};
    json items = load();
    if (!items.contains(key)) throw Failure{44, kNotFound};
    items.erase(key);
    save(items);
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
    std::string line;
    while (std::getline(std::cin, line)) {
      auto words = words_of(line);
      if (words.empty()) continue;
      if (words[0] == "quit" || words[0] == "exit") break;
      try {
        command(words);
      } catch (const Failure& f) {
        std::cerr << f.message << "\n";
      }
    }
    return 0;
  }
  try {
    command(args);
  } catch (const Failure& f) {
    std::cerr << f.message << "\n";
    return f.code;
  }
  return 0;
}
