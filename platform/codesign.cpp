// Stand-in for the system's codesign, for bundles (folders) only.
//
// The seal: a bundle is signed when it holds the file
// Contents/_CodeSignature/manifest. Its first line is "dravelle-standin-seal/1";
// every following line describes one entry of the bundle (the manifest itself
// excluded), sorted by relative path, fields separated by tabs:
//   file <TAB> <FNV-1a 64-bit checksum of the content, 16 hex digits> <TAB> <mode bits, octal> <TAB> <relative path>
//   link <TAB> <link target> <TAB> - <TAB> <relative path>
// Folders are not listed; an empty folder may come and go.
//
//   codesign --verify | -v [--deep] [--strict] <bundle>
//     exit 0 when every listed entry is there unchanged and nothing else is;
//     otherwise exit 1 with the reason on standard error ("code object is not
//     signed at all", "file modified: <path>", "file added: <path>", ...).
//   codesign --sign <identity> | -s <identity> [--force] [--deep] <bundle>
//     writes the seal (replacing an old one only with --force).
//
// The checksum is no cryptography: it stands for "this file was changed".
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "dravelle-standin-seal/1";
const fs::path kManifest = fs::path("Contents") / "_CodeSignature" / "manifest";

std::string bundle_text;  // the bundle as given, for messages

[[noreturn]] void die(const std::string& why, int code = 1) {
  std::cerr << bundle_text << ": " << why << "\n";
  std::exit(code);
}

[[noreturn]] void usage() {
  std::cerr << "usage: codesign --verify [--deep] [--strict] [-v] <bundle>\n"
               "       codesign --sign <identity> [--force] [--deep] <bundle>\n";
  std::exit(2);
}

std::string checksum(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::uint64_t h = 14695981039346656037ULL;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ULL;
    }
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// relative path -> the rest of its manifest line
std::map<std::string, std::string> describe(const fs::path& bundle) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
  if (ec) die(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) die(ec.message());
    const fs::path p = it->path();
    const std::string rel = p.lexically_relative(bundle).generic_string();
    if (rel == kManifest.generic_string()) continue;
    if (rel.find_first_of("\t\n") != std::string::npos) die("unsupported file name: " + rel);
    const auto st = fs::symlink_status(p, ec);
    if (ec) die(ec.message());
    if (fs::is_symlink(st)) {
      out[rel] = "link\t" + fs::read_symlink(p).string() + "\t-";
    } else if (fs::is_regular_file(st)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.permissions()) & 07777u);
      out[rel] = "file\t" + checksum(p) + "\t" + mode;
    } else if (!fs::is_directory(st)) {
      die("unsupported file type: " + rel);
    }
  }
  return out;
}

int sign(const fs::path& bundle, bool force) {
  const fs::path manifest = bundle / kManifest;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(manifest, ec)) && !force) die("is already signed");
  const auto entries = describe(bundle);
  fs::create_directories(manifest.parent_path(), ec);
  if (ec) die(ec.message());
  std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
  out << kHeader << "\n";
  for (const auto& [rel, rest] : entries) out << rest << "\t" << rel << "\n";
  out.close();
  if (!out) die("could not write the signature");
  return 0;
}

int verify(const fs::path& bundle) {
  const fs::path manifest = bundle / kManifest;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(manifest, ec))) die("code object is not signed at all");
  std::ifstream in(manifest, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) die("invalid signature (code or signature have been modified)");
  std::map<std::string, std::string> sealed;
  while (std::getline(in, line)) {
    const auto tab = line.rfind('\t');
    if (tab == std::string::npos) die("invalid signature (code or signature have been modified)");
    sealed[line.substr(tab + 1)] = line.substr(0, tab);
  }
  const auto now = describe(bundle);
  for (const auto& [rel, rest] : sealed) {
    auto it = now.find(rel);
    if (it == now.end()) die("a sealed resource is missing or invalid\nfile missing: " + (bundle / rel).string());
    if (it->second != rest) die("a sealed resource is missing or invalid\nfile modified: " + (bundle / rel).string());
  }
  for (const auto& [rel, rest] : now) {
    if (!sealed.count(rel)) die("a sealed resource is missing or invalid\nfile added: " + (bundle / rel).string());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool do_verify = false, do_sign = false, force = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verify" || a == "-v" || a == "-vv") {
      do_verify = true;
    } else if (a.starts_with("--verbose")) {
    } else if (a == "--deep" || a == "--strict" || a.starts_with("--strict=")) {
    } else if (a == "--force" || a == "-f") {
      force = true;
    } else if (a == "--sign" || a == "-s") {
      if (++i >= argc) usage();
      do_sign = true;
    } else if (a.starts_with("-")) {
      usage();
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 1 || do_verify == do_sign) usage();
  bundle_text = operands[0];
  const fs::path bundle = operands[0];
  std::error_code ec;
  const auto st = fs::status(bundle, ec);
  if (ec || !fs::exists(st)) die("No such file or directory");
  if (!fs::is_directory(st)) die("bundle format unrecognized, invalid, or unsuitable");
  return do_sign ? sign(bundle, force) : verify(bundle);
}
