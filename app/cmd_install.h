// Moving the app into Applications from the page: where it runs, the offer, keeping it, moving it and reopening it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "install.h"

namespace dravelle::app {

struct InstallState {
  install::Location location = install::Location::development;
  std::optional<std::string> bundle;
  std::string dest_dir;
  bool can_trash_original = false;
  bool prompt = false;
};

void to_json(nlohmann::ordered_json& j, const InstallState& v);

// install::classify of the running program against home(); development
// without a bundle when the program's path cannot be found.
install::Classified current_bundle();

namespace testing {
// Makes current_bundle() see `program` as the running program (none: the real one).
void override_program_path(std::optional<std::filesystem::path> program);
}  // namespace testing

// Commands (main thread).
Answer install_state(Context& ctx, const Args& args);  // InstallState
Answer install_keep(Context& ctx, const Args& args);   // null
Answer install_move(Context& ctx, const Args& args);   // install::Installed; exits after starting the new copy
Answer relaunch(Context& ctx, const Args& args);       // null; exits after starting a new copy

}  // namespace dravelle::app
