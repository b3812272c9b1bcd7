// Moving the app into Applications: where it runs from, copying and verifying the bundle, tidying the original.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"
#include "trash.h"

namespace dravelle::install {

namespace fs = std::filesystem;

enum class Location { in_applications, disk_image, translocated, development, elsewhere };

// "in_applications", "disk_image", "translocated", "development" or "elsewhere".
std::string_view to_text(Location location);
void to_json(nlohmann::ordered_json& j, Location location);

struct Classified {
  Location location = Location::development;
  std::optional<fs::path> bundle;  // none for development
};

struct Installed {
  std::string dest;                     // the installed bundle
  std::optional<std::string> replaced;  // the same path when an older copy went to the Trash
};

void to_json(nlohmann::ordered_json& j, const Installed& v);

// Where the program at `program` lies: the nearest ancestor folder named
// "*.app" is the bundle; no such folder means development.
Classified classify(const fs::path& program, const fs::path& home);

// Where a bundle at `bundle` lies, judged by its path alone (the second half of classify).
Location location_of(const fs::path& bundle, const fs::path& home);

// "/Applications" when a probe folder can be made in it, else home/"Applications".
fs::path pick_dest_dir(const fs::path& home);
// The same choice with another system folder in place of "/Applications".
fs::path pick_dest_dir_from(const fs::path& system_apps, const fs::path& home);

// The probe folder's name: ".dvl-write-test-" + the process id.
std::string probe_name();

// True only for `elsewhere` and a bundle that is itself a folder (not a link).
bool can_trash_original(Location location, const fs::path& bundle);

// Copies `bundle` into a staging folder in `dest_dir`, verifies its signature,
// moves an older copy to the Trash and renames the copy into place. Failed
// copies are removed (copy) or trashed (verification); the running bundle is
// never touched. Error: one of the install texts.
Result<Installed> install_bundle(const fs::path& bundle, const fs::path& dest_dir, const Trasher& trasher);

// Copies a bundle with ditto. Error: the system's text when ditto cannot be
// started, else "Copy failed: " + its trimmed standard error.
Status copy_bundle(const fs::path& source, const fs::path& dest);

// Moves the original bundle and a small alias or link named after it next to
// it to the Trash. Only for `elsewhere`.
Status trash_original(const fs::path& bundle, Location location, const Trasher& trasher);

}  // namespace dravelle::install
