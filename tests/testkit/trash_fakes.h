// In-process Trasher and Mover stand-ins that record every call and act on real folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "trash.h"

namespace testkit {

namespace fs = std::filesystem;

// Moves things into `bin` under a fresh name (name.1, name.2, ... by call
// count) and reports where they landed, or fails without touching anything.
class FakeTrasher : public dravelle::Trasher {
 public:
  enum class Mode { Land, NoPlace, Fail, LandElsewhere };

  explicit FakeTrasher(fs::path bin, Mode mode = Mode::Land, std::string error = "Finder said no")
      : bin_(std::move(bin)), mode_(mode), error_(std::move(error)) {}

  dravelle::Result<std::optional<fs::path>> trash(const fs::path& path) const override {
    calls.push_back(path);
    if (mode_ == Mode::Fail) return dravelle::fail(error_);
    const fs::path dir = mode_ == Mode::LandElsewhere ? bin_.parent_path() / "elsewhere" : bin_;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path dest = dir / (path.filename().native() + "." + std::to_string(calls.size()));
    fs::rename(path, dest, ec);
    if (ec) return dravelle::fail(ec.message());
    if (mode_ == Mode::NoPlace) return std::optional<fs::path>();
    return std::optional<fs::path>(dest);
  }

  mutable std::vector<fs::path> calls;

 private:
  fs::path bin_;
  Mode mode_;
  std::string error_;
};

// Renames things back to their original place, or fails with a fixed text.
class FakeMover : public dravelle::Mover {
 public:
  explicit FakeMover(std::optional<std::string> error = std::nullopt) : error_(std::move(error)) {}

  dravelle::Status put_back(const fs::path& trashed, const fs::path& original) const override {
    calls.emplace_back(trashed, original);
    if (error_) return dravelle::fail(*error_);
    std::error_code ec;
    fs::rename(trashed, original, ec);
    if (ec) return dravelle::fail(ec.message());
    return {};
  }

  mutable std::vector<std::pair<fs::path, fs::path>> calls;

 private:
  std::optional<std::string> error_;
};

}  // namespace testkit
