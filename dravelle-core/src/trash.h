// The two doors between the engine and the Trash (Trasher, Mover), and a folder-backed Trasher.
#pragma once

#include <filesystem>
#include <optional>

#include "result.h"

namespace dravelle {

// Moves a thing to the Trash. Value: the exact landing place, or none when the
// move happened but the place is unknown. Error: the move did not happen.
class Trasher {
 public:
  virtual ~Trasher() = default;
  virtual Result<std::optional<std::filesystem::path>> trash(const std::filesystem::path& path) const = 0;
};

// Brings a thing back from the Trash to `original` (absolute, expanded).
class Mover {
 public:
  virtual ~Mover() = default;
  virtual Status put_back(const std::filesystem::path& trashed, const std::filesystem::path& original) const = 0;
};

// A Trasher that renames things into one folder, picking a free name
// (x, x.1, x.2, ...); the landing place is always known.
class FolderTrash : public Trasher {
 public:
  explicit FolderTrash(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<std::optional<std::filesystem::path>> trash(const std::filesystem::path& path) const override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace dravelle
