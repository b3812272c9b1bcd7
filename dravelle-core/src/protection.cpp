#include "protection.h"

#include <dirent.h>
#include <sys/stat.h>

#include "paths.h"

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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The extension lower-cased, or none when the name has none or it is not UTF-8.
std::optional<std::string> lower_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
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

std::optional<std::string> contains_precious(const fs::path& path, unsigned depth) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (last_component(path) == ".git") return "git repository";
    struct stat git;
    if (::stat((path / ".git").c_str(), &git) == 0) return "git repository";
    if (depth == 0) return std::nullopt;
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (!found) {
      struct dirent* e = ::readdir(d);
      if (!e) break;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      found = contains_precious(path / n, depth - 1);
    }
    ::closedir(d);
    return found;
  }
  if (S_ISREG(st.st_mode)) {
    auto ext = lower_extension(last_component(path));
    if (ext && (*ext == "keystore" || *ext == "jks" || *ext == "p12" || *ext == "mobileprovision"))
      return "signing key";
  }
  return std::nullopt;
}

std::optional<std::string> protected_reason_ex(const fs::path& path, const fs::path& home,
                                               const std::vector<fs::path>& roots,
                                               const std::vector<fs::path>& extra) {
  const fs::path h = canonical_or(home);
  if (has_dotdot(path)) return "contains ..";
  bool inside = at_or_below(path, h);
  for (const auto& r : roots) inside = inside || at_or_below(path, r);
  if (!inside) return "outside the home folder";
  if (at_or_below(path, h) && at_or_below(h, path)) return "the home folder itself";
  bool exempt = false;
  for (const auto& e : extra) exempt = exempt || at_or_below(path, e);
  if (!exempt) {
    for (const auto& place : protected_places()) {
      fs::path p = canonical_or(h / fs::path(std::string(place.place)));
      if (at_or_below(path, p) || at_or_below(p, path)) return "protected: ~/" + std::string(place.place);
    }
  }
  if (any_component_is(path, ".git")) return "inside a git repository";
  if (auto kind = contains_precious(path, 5)) return "contains a " + *kind;
  return std::nullopt;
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
