// Disk space of the data volume, read from the system's df table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravelle::disk {

struct DiskSpace {
  std::uint64_t total_bytes = 0;  // the volume's size
  std::uint64_t used_bytes = 0;   // size minus available space, never below 0
  std::uint64_t free_bytes = 0;   // space available to the user
};

void to_json(nlohmann::ordered_json& j, const DiskSpace& v);

// Runs `df -k` (found through PATH) on the data volume, then on "/" when that
// gives nothing usable. None when neither answers with a readable table.
// Blocks until df ends.
std::optional<DiskSpace> disk_space();

// Reads the first data line of `df -k` output: second column the size, fourth
// the available space, both in 1024-byte blocks. None for anything else,
// including a size of 0.
std::optional<DiskSpace> parse_df(std::string_view text);

}  // namespace dravelle::disk
