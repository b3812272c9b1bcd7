/*
 * Turns the output of `df -k` into byte counts for a volume. disk_space asks the data volume first
 * and "/" second, each through df_on, which runs df, decodes its output with proc::lossy_utf8 and
 * hands the text to parse_df. parse_df takes the first line after df's header, splits it on white
 * space and multiplies the size and available columns by 1024. to_json writes the three counts in
 * a fixed key order.
 */
#include "disk.h"

#include <string>
#include <vector>

#include "process.h"

namespace dravelle::disk {

void to_json(nlohmann::ordered_json& j, const DiskSpace& v) {
  j = nlohmann::ordered_json::object();
  j["total_bytes"] = v.total_bytes;
  j["used_bytes"] = v.used_bytes;
  j["free_bytes"] = v.free_bytes;
}

namespace {

std::optional<DiskSpace> df_on(const std::string& volume) {
  auto r = proc::run("df", {"-k", volume});
  if (!r.ok()) return std::nullopt;
  // A df that exits but prints an unreadable table also yields none here, which lets disk_space
  // move on to its second volume.
  return parse_df(proc::lossy_utf8(r->out));
}

}  // namespace

std::optional<DiskSpace> parse_df(std::string_view text) {
  // The second line, the first one after df's header.
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  std::vector<std::string_view> cols;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    // Empty tokens are dropped, so leading or repeated white space never makes an empty column
    // that would shift the indices below.
    if (i > start) cols.push_back(line.substr(start, i - start));
  }
  if (cols.size() < 4) return std::nullopt;
  const auto size_blocks = proc::parse_count(cols[1]);
  const auto avail_blocks = proc::parse_count(cols[3]);
  if (!size_blocks || !avail_blocks) return std::nullopt;
  // Checked before multiplying so the product cannot wrap: 18014398509481984 blocks is one above
  // UINT64_MAX / 1024, so it is refused.
  if (*size_blocks > UINT64_MAX / 1024 || *avail_blocks > UINT64_MAX / 1024) return std::nullopt;

  DiskSpace d;
  d.total_bytes = *size_blocks * 1024;
  if (d.total_bytes == 0) return std::nullopt;
  d.free_bytes = *avail_blocks * 1024;
  // df can report more available than size; used then stays at 0. For example, size 4 and
  // available 9 give 4096 total, 9216 free and 0 used.
  d.used_bytes = d.total_bytes > d.free_bytes ? d.total_bytes - d.free_bytes : 0;
  return d;
}

std::optional<DiskSpace> disk_space() {
  if (auto d = df_on("/System/Volumes/Data")) return d;
  return df_on("/");
}

}  // namespace dravelle::disk
