#include "protection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dirents.h"
#include "paths.h"
#include "process.h"

namespace dravelle {

const std::array<ProtectedPlace, 18>& protected_places() {
  static const std::array<ProtectedPlace, 18> places{{
      {"Documents", "Your own files and work"},
      {"Desktop", "Your own files and work"},
      {"Pictures", "Your media"},
      {"Music", "Your media"},
      {"Movies", "Your media"},
      {"Library/Mobile Documents", "iCloud Drive files"},
      {"Library/Keychains", "Passwords, keys and cloud credentials"},
      {"Library/Mail", "Your mail and messages"},
      {"Library/Messages", "Your mail and messages"},
      {"Library/Application Support/AddressBook", "Contacts and calendars"},
      {"Library/Calendars", "Contacts and calendars"},
      {"Library/Photos", "Your Photos library"},
      {".ssh", "Passwords, keys and cloud credentials"},
      {".gnupg", "Passwords, keys and cloud credentials"},
      {".aws", "Passwords, keys and cloud credentials"},
      {".config/gcloud", "Passwords, keys and cloud credentials"},
      {".kube", "Passwords, keys and cloud credentials"},
      {".docker/config.json", "Passwords, keys and cloud credentials"},
  }};
  return places;
}

namespace {

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool any_component_is(const fs::path& p, std::string_view name) {
  for (const auto& c : p)
    if (c.native() == name) return true;
  return false;
}

std::string last_component(const fs::path& p) {
  std::string last;
  for (const auto& c : p)
    if (!c.empty() && c != ".") last = c.native();
  return last;
}

// The extension lower-cased, or none when the name has none or it is not UTF-8.
std::optional<std::string> lower_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // Text that survives the lossy decoding unchanged is valid UTF-8.
  if (proc::lossy_utf8(ext) != ext) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    // The Kelvin sign lower-cases to a plain "k"; it is the only non-ASCII
    // letter that can spell one of the extensions looked for.
    if (ext.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
      continue;
    }
    char c = ext[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

// Extensions of other lengths are turned away unread: none of the four can be
// spelt in fewer than 3 bytes ("jks", "p12") or more than 15
// ("mobileprovision"; the Kelvin sign makes "keystore" 10). The scan asks this
// of nearly every file near the top of each item, most with short extensions.
bool key_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::size_t len = name.size() - dot - 1;
  if (len < 3 || len > 15) return false;
  auto ext = lower_extension(name);
  return ext && (*ext == "keystore" || *ext == "jks" || *ext == "p12" || *ext == "mobileprovision");
}

namespace {

const std::string kGit = "git repository";
const std::string kKey = "signing key";

// Whether `rel` (relative to the folder open at `dirfd`) leads somewhere, links followed.
bool leads_somewhere(int dirfd, const char* rel) {
  struct stat st;
  return ::fstatat(dirfd, rel, &st, 0) == 0;
}

// The precious-content search below a folder, walked on descriptors. The
// listing's entry types settle most entries without a status call: links and
// special files hold nothing, a file is looked at only when its name already
// has a key's extension, and a ".git" entry is found among the names.
class PreciousWalk {
 public:
  // The folder open at `fd` (taken over), searched `depth` (at least 1) levels down.
  std::optional<std::string> folder(int fd, unsigned depth) {
    if (buffers_.size() <= level_) buffers_.emplace_back(new char[kBuffer]);
    char* buf = buffers_[level_].get();
    // Read the listing whole when it fits, so a ".git" entry is seen by name
    // before any other entry is looked at; a longer or failing listing asks
    // for ".git" directly.
    std::size_t used = 0;
    bool complete = false, more = true;
    while (used + kStep <= kBuffer) {
      long n = dirents::read_batch(fd, buf + used, kStep);
      if (n <= 0) {
        complete = n == 0;
        more = false;
        break;
      }
      used += static_cast<std::size_t>(n);
    }
    bool git = complete ? listed(buf, used, ".git") && leads_somewhere(fd, ".git") : leads_somewhere(fd, ".git");
    std::optional<std::string> found;
    if (git) found = kGit;
    if (!found) found = entries(fd, buf, used, depth - 1);
    while (!found && more) {
      long n = dirents::read_batch(fd, buf, kStep);
      if (n <= 0) break;
      found = entries(fd, buf, static_cast<std::size_t>(n), depth - 1);
    }
    ::close(fd);
    return found;
  }

 private:
  static constexpr std::size_t kStep = 32 * 1024;
  static constexpr std::size_t kBuffer = 2 * kStep;

  static bool listed(const char* buf, std::size_t len, std::string_view name) {
    for (std::size_t off = 0; off < len;) {
      const auto* d = dirents::at(buf, static_cast<long>(off));
      off += d->d_reclen;
      if (name == d->d_name) return true;
    }
    return false;
  }

  // The entries of one batch in listing order; the first find wins.
  std::optional<std::string> entries(int dirfd, const char* buf, std::size_t len, unsigned depth) {
    for (std::size_t off = 0; off < len;) {
      const auto* d = dirents::at(buf, static_cast<long>(off));
      off += d->d_reclen;
      const char* name = d->d_name;
      // ".git" was judged before the entries: it was found, or it leads nowhere.
      if (dirents::dot_or_dotdot(name) || std::strcmp(name, ".git") == 0) continue;
      if (auto found = entry(dirfd, name, d->d_type, depth)) return found;
    }
    return std::nullopt;
  }

  std::optional<std::string> entry(int dirfd, const char* name, unsigned char type, unsigned depth) {
    if (type == DT_DIR) return subfolder(dirfd, name, depth);
    if (type == DT_REG && !key_file_name(name)) return std::nullopt;
    if (type != DT_REG && type != DT_UNKNOWN) return std::nullopt;  // links and special files
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return subfolder(dirfd, name, depth);
    if (S_ISREG(st.st_mode) && key_file_name(name)) return kKey;
    return std::nullopt;
  }

  std::optional<std::string> subfolder(int dirfd, const char* name, unsigned depth) {
    if (depth > 0) {
      int fd = ::openat(dirfd, name, dirents::kDirFlags);
      if (fd >= 0) {
        ++level_;
        auto found = folder(fd, depth);
        --level_;
        return found;
      }
      if (errno == ENOTDIR || errno == ELOOP) {  // replaced meanwhile: judge what is there now
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && key_file_name(name))
          return kKey;
        return std::nullopt;
      }
      // Not listable: its ".git" entry may still be reachable.
    }
    std::string rel = name;
    rel += "/.git";
    return leads_somewhere(dirfd, rel.c_str()) ? std::optional<std::string>(kGit) : std::nullopt;
  }

  std::size_t level_ = 0;
  std::vector<std::unique_ptr<char[]>> buffers_;  // one per level, reused
};

}  // namespace

std::optional<std::string> contains_precious(const fs::path& path, unsigned depth) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (last_component(path) == ".git") return kGit;
    int fd = depth == 0 ? -1 : ::open(path.c_str(), dirents::kDirFlags);
    if (fd < 0) {  // not listed (depth 0) or not listable: its ".git" entry may still be reachable
      if (leads_somewhere(AT_FDCWD, (path / ".git").c_str())) return kGit;
      return std::nullopt;
    }
    PreciousWalk walk;
    return walk.folder(fd, depth);
  }
  if (S_ISREG(st.st_mode) && key_file_name(last_component(path))) return kKey;
  return std::nullopt;
}

namespace {

// The tests in order; `precious` answers the last one.
template <class Precious>
std::optional<std::string> reason(const fs::path& path, const fs::path& home, const std::vector<fs::path>& roots,
                                  const std::vector<fs::path>& extra, const Precious& precious) {
  const fs::path h = canonical_or(home);
  if (has_dotdot(path)) return "contains ..";
  const bool in_home = at_or_below(path, h);
  bool inside = in_home;
  for (const auto& r : roots) inside = inside || at_or_below(path, r);
  if (!inside) return "outside the home folder";
  if (in_home && at_or_below(h, path)) return "the home folder itself";
  bool exempt = false;
  for (const auto& e : extra) exempt = exempt || at_or_below(path, e);
  if (!exempt) {
    for (const auto& place : protected_places()) {
      fs::path p = canonical_or(h / fs::path(std::string(place.place)));
      if (at_or_below(path, p) || at_or_below(p, path)) return "protected: ~/" + std::string(place.place);
    }
  }
  if (any_component_is(path, ".git")) return "inside a git repository";
  if (auto kind = precious()) return "contains a " + *kind;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> protected_reason_ex(const fs::path& path, const fs::path& home,
                                               const std::vector<fs::path>& roots,
                                               const std::vector<fs::path>& extra) {
  return reason(path, home, roots, extra, [&] { return contains_precious(path, kPreciousDepth); });
}

std::optional<std::string> protected_reason_known(const fs::path& path, const fs::path& home,
                                                  const std::vector<fs::path>& roots,
                                                  const std::vector<fs::path>& extra,
                                                  const std::optional<std::string>& precious) {
  return reason(path, home, roots, extra, [&] { return precious; });
}

std::vector<ProtectedEntry> protected_info() {
  std::vector<ProtectedEntry> out;
  for (const auto& place : protected_places())
    out.push_back({"~/" + std::string(place.place), std::string(place.group)});
  out.push_back({"Any folder that holds a git repository", "May contain work that is not committed anywhere else"});
  out.push_back({"Signing keys (.keystore, .jks, .p12, .mobileprovision)", "Release signing cannot be recreated"});
  out.push_back({"Your home folder itself and anything outside it",
                 "Only locations a rule names (like installed Unity editors) are ever allowed outside home"});
  out.push_back({"Anything reached through a symbolic link or a .. path",
                 "Links are never followed out of a rule's own folder"});
  return out;
}

void to_json(nlohmann::ordered_json& j, const ProtectedEntry& e) {
  j = nlohmann::ordered_json{{"path", e.path}, {"why", e.why}};
}

}  // namespace dravelle
