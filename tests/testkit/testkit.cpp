/*
 * Holds the fixture helpers shared by the suites. TempDir makes a unique folder with mkdtemp and
 * removes it through remove_tree, which first restores folder modes so removal can get inside. The
 * file helpers write, read and date files, and tree_contents snapshots a tree as a map for
 * comparisons. ScopedEnv restores an environment variable when it goes away, and the run_* helpers
 * run code on a thread with capabilities dropped. Gate works with a shell child through marker
 * files in its own TempDir: the child waits for "open", and the test waits for "reached".
 */
#include "testkit.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  // mkdtemp replaces the six X's in place, so tmpl ends up holding the created path.
  std::string tmpl = (base / "dravelle-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  // Give back search and write rights everywhere first; tests take them away.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    ::chmod(p.c_str(), 0755);
    // Each folder is chmodded when it becomes the current entry, before increment descends into
    // it, so modes are restored top-down as the walk goes.
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Links are skipped because chmod would follow them to their targets.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
  }
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  fs::remove_all(p, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

void write_bytes(const fs::path& p, std::size_t bytes) { write_file(p, std::string(bytes, 'x')); }

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const auto st = fs::symlink_status(root, ec);
  if (!fs::exists(st)) return out;
  if (fs::is_symlink(st)) {
    // A root link gives the single key "->", with its target unprefixed.
    out["->"] = fs::read_symlink(root, ec).string();
    return out;
  }
  if (!fs::is_directory(st)) {
    out["."] = read_file(root);
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel + "/"] = "";
  }
  // An iteration error ends the walk, and "!" holds its message next to the entries gathered so
  // far.
  if (ec) out["!"] = ec.message();
  return out;
}

void set_mtime_epoch(const fs::path& p, std::int64_t seconds) {
  timespec ts[2];
  // Access and modification times get the same value, and AT_SYMLINK_NOFOLLOW dates a link itself
  // rather than its target.
  ts[0].tv_sec = ts[1].tv_sec = seconds;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void set_mtime_days_ago(const fs::path& p, double days) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Fractions work: 1.5 days is 129600 seconds before now, with the product truncated toward zero.
  set_mtime_epoch(p, now - static_cast<std::int64_t>(days * 86400.0));
}

std::uint64_t allocated(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // st_blocks is counted in 512-byte units, so a 1000-byte file on a filesystem with 4096-byte
  // blocks usually counts as 4096.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is captured before the change, so the destructor can restore it, or unset the
  // variable if it was absent.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

namespace {

// Runs `fn` on a new thread without the capabilities in the mask `drop`; false
// when they could not be dropped (then `fn` did not run).
bool run_without_capabilities(unsigned drop, const std::function<void()>& fn) {
  bool dropped = false;
  // Capabilities belong to a thread on Linux: the raw capset call changes only
  // the calling thread, so the rest of the test process keeps root's rights.
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 uses two data structs, with capabilities 0–31 in data[0]; every bit dropped here
    // is below 32, so only data[0] changes.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    data[0].effective &= ~drop;
    data[0].permitted &= ~drop;
    data[0].inheritable &= ~drop;
    if (::syscall(SYS_capset, &hdr, data) != 0) return;
    dropped = true;
    // fn runs only after capset succeeded; dropped is written on the thread and read only after
    // join.
    fn();
  });
  t.join();
  return dropped;
}

}  // namespace

bool run_without_read_override(const std::function<void()>& fn) {
  return run_without_capabilities((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH), fn);
}

bool run_as_plain_user(const std::function<void()>& fn) {
  return run_without_capabilities((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER), fn);
}

std::string Gate::wait_script() const {
  const std::string open = (dir_ / "open").string(), dir = dir_.path().string();
  // 2400 passes of 0.05 s give the two-minute limit; the loop also ends when the gate folder is
  // removed.
  return "i=0; while [ ! -e '" + open + "' ] && [ -d '" + dir + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done";
}

bool Gate::reached() const { return present(dir_ / "reached"); }

bool Gate::wait_reached() const {
  // 1200 tries of 50 ms give about one minute.
  for (int i = 0; i < 1200 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return reached();
}

void Gate::release() const {
  std::error_code ec;
  // When the folder is gone, nothing is written, so release() does not recreate it through
  // write_file's parent creation.
  if (fs::is_directory(dir_.path(), ec)) write_file(dir_ / "open", "");
}

fs::path platform_dir() {
  if (const char* d = std::getenv("DRAVELLE_PLATFORM_DIR")) return d;
  // The fallback is relative, so it resolves against the current working directory.
  return fs::path("platform/bin");
}

std::string path_with_standins() {
  std::string p = platform_dir().string();
  if (const char* old = std::getenv("PATH")) p += std::string(":") + old;
  return p;
}

}  // namespace testkit
