// A command test's home: a fixture home set as HOME, the stand-in tools first on PATH, and `open` only recording.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "fixture_home.h"
#include "testkit.h"

namespace dravelle::app::testing {

struct Desk {
  Desk() = default;
  explicit Desk(const std::string& home_name) : fixture(home_name) {}

  testkit::FixtureHome fixture;
  testkit::ScopedEnv home{"HOME", fixture.home().string()};
  testkit::ScopedEnv path{"PATH", testkit::path_with_standins()};
  testkit::ScopedEnv open_log{"DRAVELLE_OPEN_LOG", log_path("open.log").string()};

  // Where a stand-in named by its log variable writes, beside the home.
  std::filesystem::path log_path(const std::string& name) const { return fixture.outside() / name; }
  // What that stand-in wrote, "" when it was never run.
  std::string log_text(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(log_path(name), ec) ? testkit::read_file(log_path(name)) : "";
  }
  // What `open` was asked to open.
  std::string opened() const { return log_text("open.log"); }
  // The AI hand-off folder in the home, and the status file the app keeps there.
  std::filesystem::path handoff() const { return fixture / "Dravelle-AI-Handoff"; }
  std::filesystem::path status_file() const { return handoff() / "dravelle-status.json"; }
};

}  // namespace dravelle::app::testing
