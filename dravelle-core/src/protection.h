// Protection: whether a path may ever be moved to the Trash, and why not.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravelle {

namespace fs = std::filesystem;

// One protected place relative to the home folder, with its group text.
struct ProtectedPlace {
  std::string_view place;
  std::string_view group;
};

// The 18 protected places, in table order.
const std::array<ProtectedPlace, 18>& protected_places();

// One row of the list the page shows.
struct ProtectedEntry {
  std::string path;
  std::string why;
};

// Keys path, why.
void to_json(nlohmann::ordered_json& j, const ProtectedEntry& e);

// Nothing when `path` (already resolved by the caller) may be moved, else the
// reason text. `roots` and `extra` come from rule_roots().
std::optional<std::string> protected_reason_ex(const fs::path& path, const fs::path& home,
                                               const std::vector<fs::path>& roots,
                                               const std::vector<fs::path>& extra);

// The depth to which protection searches a path for precious content.
constexpr unsigned kPreciousDepth = 5;

// protected_reason_ex with the answer of contains_precious(path, kPreciousDepth)
// already known (from one walk of the same tree that also sized it).
std::optional<std::string> protected_reason_known(const fs::path& path, const fs::path& home,
                                                  const std::vector<fs::path>& roots,
                                                  const std::vector<fs::path>& extra,
                                                  const std::optional<std::string>& precious);

// True when a regular file of this name is a signing key by its extension.
bool key_file_name(std::string_view name);

// "git repository" or "signing key" when found within `depth` levels; links never followed.
std::optional<std::string> contains_precious(const fs::path& path, unsigned depth);

// The 22 rows: the 18 places, then the four fixed rows.
std::vector<ProtectedEntry> protected_info();

}  // namespace dravelle
