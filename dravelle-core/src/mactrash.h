// Finder-backed Trash movers and the Trash count, emptying and opening, all through `osascript`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "trash.h"

namespace dravelle::mactrash {

// A Trasher that asks Finder to move things to the Trash and keeps the landing
// place Finder reports only when it lies inside home/.Trash.
class MacTrash : public Trasher {
 public:
  explicit MacTrash(std::filesystem::path home) : home_(std::move(home)) {}
  // Value: the landing place, or none when Finder moved the thing without a
  // usable answer (or only the plain request worked). Error: nothing moved,
  // or "item vanished while moving" when the thing is gone after a failed ask.
  Result<std::optional<std::filesystem::path>> trash(const std::filesystem::path& path) const override;
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
};

// A Mover that asks Finder to move a thing from the Trash into the original
// folder, then gives it back its original name. The caller makes sure nothing
// sits at `original` itself.
class FinderMover : public Mover {
 public:
  Status put_back(const std::filesystem::path& trashed, const std::filesystem::path& original) const override;
};

// Finder's answer to a move as a landing place: one final line end and any
// trailing "/" removed (nothing else: names may end in blanks),
// absolute, without "..", and strictly inside home/.Trash; else none.
std::optional<std::filesystem::path> parse_finder_path(std::string_view answer, const std::filesystem::path& home);

// The number of items in the Trash as Finder counts them; none when Finder
// could not be asked or did not answer a plain unsigned decimal number.
std::optional<std::uint64_t> finder_trash_count();

// Empties the Trash through Finder. Error: the OS text when osascript could
// not start, else Finder's trimmed standard error.
Status finder_empty_trash();

// Opens the Trash in a Finder window and brings Finder to the front. Error:
// the OS text when osascript could not start, "Finder could not open the
// Trash." when it failed.
Status finder_open_trash();

// The exact osascript arguments of each request: "-e" script lines, then "--"
// and the data where the script reads argv.
namespace args {
std::vector<std::string> trash(const std::filesystem::path& path);
std::vector<std::string> plain_delete(const std::filesystem::path& path);
std::vector<std::string> put_back(const std::filesystem::path& trashed, const std::filesystem::path& folder);
std::vector<std::string> count_trash();
std::vector<std::string> empty_trash();
std::vector<std::string> open_trash();
}  // namespace args

}  // namespace dravelle::mactrash
