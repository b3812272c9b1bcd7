/*
 * Decides where the running app bundle lies and moves a checked copy of it into an Applications
 * folder. classify walks up from the program path to the nearest real *.app folder, and
 * location_of then judges that bundle by its path text alone. pick_dest_dir chooses the system
 * Applications folder when a probe folder can be made there. install_bundle copies the bundle into
 * a hidden staging folder with ditto, verifies the copy with codesign, sends any old copy to the
 * Trasher and renames the staging folder into place. trash_original sends the original bundle, and
 * a small alias or link beside it, to the same Trasher.
 */
#include "install.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "json_read.h"
#include "paths.h"
#include "process.h"
#include "tools.h"

namespace dravelle::install {

namespace {

// Components without empty or "." parts, so "/Applications/" equals "/Applications".
std::vector<std::string> parts(const fs::path& p) {
  // Path iteration yields an empty element for a trailing separator and "." for a "./" part.
  // Skipping both lets "/Users/x/" compare equal to "/Users/x".
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return parts(a) == parts(b); }

// "x/Foo.app/" names Foo.app, as it does for the system.
fs::path strip_trailing(const fs::path& p) {
  // Only a path ending in a separator lacks a filename. A bare name and the root come back
  // unchanged, so "/" never turns into an empty path.
  if (p.has_filename() || !p.has_parent_path() || p == p.root_path()) return p;
  return p.parent_path();
}

bool is_app_name(const fs::path& p) { return p.extension() == ".app"; }

}  // namespace

std::string_view to_text(Location location) {
  switch (location) {
    case Location::in_applications:
      return "in_applications";
    case Location::disk_image:
      return "disk_image";
    case Location::translocated:
      return "translocated";
    case Location::development:
      return "development";
    case Location::elsewhere:
      return "elsewhere";
  }
  // Reached only for a value outside the named enumerators; such a value is reported as elsewhere.
  return "elsewhere";
}

void to_json(nlohmann::ordered_json& j, Location location) { j = std::string(to_text(location)); }

void to_json(nlohmann::ordered_json& j, const Installed& v) {
  j = nlohmann::ordered_json::object();
  j["dest"] = v.dest;
  // When no old copy was moved, replaced is written as JSON null, so the key is present either
  // way.
  j["replaced"] = jsonr::or_null(v.replaced);
}

Classified classify(const fs::path& program, const fs::path& home) {
  std::optional<fs::path> bundle;
  // Goes from the program path up through its parents. The first ancestor that is named *.app and
  // is also a directory wins. For Outer.app/Inner.app/Contents/MacOS/x, that is Inner.app. A plain
  // file named *.app is passed over.
  for (fs::path p = strip_trailing(program);; p = p.parent_path()) {
    std::error_code ec;
    if (is_app_name(p) && fs::is_directory(p, ec)) {
      bundle = p;
      break;
    }
    // Stops at the root, or at the first part of a relative path. The parent check also keeps a
    // path that is its own parent from looping forever.
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  if (!bundle) return {Location::development, std::nullopt};
  return {location_of(*bundle, home), bundle};
}

Location location_of(const fs::path& bundle, const fs::path& home) {
  const std::string text = bundle.string();
  // Translocation is tested first, so a translocated copy under /Volumes/ still counts as
  // translocated. The /Volumes/ prefix needs its slash, so "/VolumesX/..." is elsewhere.
  if (text.find("/AppTranslocation/") != std::string::npos) return Location::translocated;
  if (text.starts_with("/Volumes/")) return Location::disk_image;
  // Only a bundle directly inside one of the two folders counts; /Applications/Tools/X.app is
  // elsewhere.
  if (same_path(bundle.parent_path(), "/Applications") || same_path(bundle.parent_path(), home / "Applications"))
    return Location::in_applications;
  return Location::elsewhere;
}

std::string probe_name() { return ".dvl-write-test-" + std::to_string(static_cast<std::int64_t>(::getpid())); }

fs::path pick_dest_dir_from(const fs::path& system_apps, const fs::path& home) {
  const fs::path probe = system_apps / probe_name();
  std::error_code ec;
  // create_directory returns false without an error when the name already exists, and that case
  // also falls back to home. A made probe is removed at once, so the system folder is left as it
  // was found.
  if (fs::create_directory(probe, ec) && !ec) {
    fs::remove(probe, ec);
    return system_apps;
  }
  // This folder is only named here, not created; install_bundle creates it.
  return home / "Applications";
}

fs::path pick_dest_dir(const fs::path& home) { return pick_dest_dir_from("/Applications", home); }

bool can_trash_original(Location location, const fs::path& bundle) {
  if (location != Location::elsewhere) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a link to a bundle is refused even when its target is
  // a folder. A missing path sets ec and is refused as well.
  const auto st = fs::symlink_status(strip_trailing(bundle), ec);
  return !ec && fs::is_directory(st);
}

Status copy_bundle(const fs::path& source, const fs::path& dest) {
  // When run itself fails, ditto could not be started, and the system text is passed through
  // without the "Copy failed" prefix.
  auto out = proc::run(fixed_tool("ditto").string(), {source.string(), dest.string()});
  if (!out) return fail(out.error());
  if (!out->success()) return fail("Copy failed: " + proc::trim(proc::lossy_utf8(out->err)));
  return {};
}

Result<Installed> install_bundle(const fs::path& bundle_in, const fs::path& dest_dir, const Trasher& trasher) {
  const fs::path bundle = strip_trailing(bundle_in);
  std::error_code ec;
  // Links are not followed here either, so a link named *.app is refused rather than having its
  // target copied.
  const auto st = fs::symlink_status(bundle, ec);
  if (ec || !fs::exists(st)) return fail("The app could not be found.");
  if (!fs::is_directory(st) || !is_app_name(bundle))
    return fail("The running app is not a normal .app folder, so it cannot be moved.");
  const fs::path name = bundle.filename();
  if (name.empty()) return fail("no name");

  fs::create_directories(dest_dir, ec);
  if (ec) return fail("Could not open " + dest_dir.string() + ": " + proc::os_error(ec.value()));

  const fs::path target = dest_dir / name;
  // Comparing components catches dest_dir being the bundle's own folder. In that case the rename
  // below would land on the running bundle.
  if (same_path(target, bundle)) return fail("It is already there.");

  // A staging folder left by an earlier attempt goes to the Trash, never deleted.
  const fs::path staging = dest_dir / ("." + name.string() + ".installing");
  if (entry_exists(staging)) (void)trasher.trash(staging);

  if (auto copied = copy_bundle(bundle, staging); !copied) {
    // A failed copy holds only what this call made, so it is removed outright instead of trashed.
    fs::remove_all(staging, ec);
    return fail(copied.error());
  }

  // Verify before anything at the target is touched.
  auto check = proc::run(fixed_tool("codesign").string(), {"--verify", "--deep", "--strict", staging.string()});
  if (!check) return fail(check.error());
  if (!check->success()) {
    (void)trasher.trash(staging);
    return fail("The copy did not pass the signature check, so it was not installed: " +
                proc::trim(proc::lossy_utf8(check->err)));
  }

  Installed done{target.string(), std::nullopt};
  // The old copy must reach the Trash before the rename. If it cannot, the verified staging copy
  // is trashed and the old copy stays at the target. replaced then names the same path as dest.
  if (entry_exists(target)) {
    auto moved = trasher.trash(target);
    if (!moved) {
      (void)trasher.trash(staging);
      return fail("Could not move the old copy out of the way: " + moved.error());
    }
    done.replaced = target.string();
  }

  // Staging and target lie in the same dest_dir, so this is a rename within one folder, not a
  // second copy.
  fs::rename(staging, target, ec);
  if (ec) return fail("Could not finish the install: " + proc::os_error(ec.value()));
  return done;
}

Status trash_original(const fs::path& bundle_in, Location location, const Trasher& trasher) {
  const fs::path bundle = strip_trailing(bundle_in);
  if (!can_trash_original(location, bundle)) return fail("The original is not in a place where it can be tidied up.");
  if (!bundle.has_parent_path()) return fail("no folder");
  const fs::path parent = bundle.parent_path();
  // For Foo.app the stem is "Foo", so the names looked at beside it are "Foo" and "Foo alias".
  const std::string stem = bundle.stem().native();
  for (const std::string& entry : {stem, stem + " alias"}) {
    // An empty name would make p the parent folder itself, so it is skipped.
    if (entry.empty()) continue;
    const fs::path p = parent / entry;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    bool small_file = false;
    // Links of any size are trashed, but regular files only when they are under 1,000,000 bytes. A
    // folder or a larger file with that name stays. Failures on these extras are ignored; only
    // trashing the bundle decides the result.
    if (fs::is_regular_file(st)) {
      const auto size = fs::file_size(p, ec);
      small_file = !ec && size < 1'000'000;
    }
    if (fs::is_symlink(st) || small_file) (void)trasher.trash(p);
  }
  auto moved = trasher.trash(bundle);
  if (!moved) return fail(moved.error());
  return {};
}

}  // namespace dravelle::install
