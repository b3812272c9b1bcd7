/*
 * Carries out the install commands: it reports where the running app lies, remembers that the user
 * kept it there, copies it into an Applications folder, and restarts from a bundle. Each command
 * classifies the running program through current_bundle(). That reads the executable path from
 * /proc/self/exe, unless an override has been set under a mutex. install_move takes the Trash
 * guard before any copying. Both install_move and relaunch end by starting a detached thread that
 * opens the bundle and then asks the shell to exit with 0.
 */
#include "cmd_install.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "env.h"
#include "mactrash.h"
#include "store.h"
#include "system_open.h"

namespace dravelle::app {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using install::Location;

namespace {

// Guards g_override, which may be set from another thread while commands read it.
std::mutex g_override_m;
std::optional<fs::path> g_override;

std::optional<fs::path> program_path() {
  {
    std::lock_guard lock(g_override_m);
    // An override, once set, wins over the real executable path.
    if (g_override) return g_override;
  }
  std::error_code ec;
  // A failed or empty read gives nullopt, which current_bundle reports as development with no
  // bundle.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

bool offered_location(Location l) {
  // Only these three locations get the move offer; in_applications and development get none.
  return l == Location::disk_image || l == Location::translocated || l == Location::elsewhere;
}

// Starts the new copy, then asks the shell to leave with 0. False when no
// thread could be started.
bool start_exit_thread(Context& ctx, std::string bundle, std::chrono::milliseconds before,
                       std::chrono::milliseconds after) {
  try {
    // The thread holds its own copies of exit_app and the bundle path, so it does not depend on
    // ctx after this call. The first delay lets the answer go out before the open, and the second
    // comes before the exit. An empty exit_app means no exit is asked for.
    std::thread([exit_app = ctx.exit_app, bundle = std::move(bundle), before, after] {
      std::this_thread::sleep_for(before);
      (void)system_open({"-n", bundle});
      std::this_thread::sleep_for(after);
      if (exit_app) exit_app(0);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

namespace testing {
void override_program_path(std::optional<fs::path> program) {
  std::lock_guard lock(g_override_m);
  g_override = std::move(program);
}
}  // namespace testing

void to_json(ojson& j, const InstallState& v) {
  j = ojson::object();
  j["location"] = v.location;
  // Absent bundle serializes as null.
  j["bundle"] = jsonr::or_null(v.bundle);
  j["dest_dir"] = v.dest_dir;
  j["can_trash_original"] = v.can_trash_original;
  j["prompt"] = v.prompt;
}

install::Classified current_bundle() {
  const auto program = program_path();
  if (!program) return {Location::development, std::nullopt};
  return install::classify(*program, home());
}

Answer install_state(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  const store::Settings s = store::load_settings(data_dir());
  const auto where = current_bundle();
  InstallState st;
  st.location = where.location;
  if (where.bundle) {
    st.bundle = where.bundle->string();
    st.can_trash_original = install::can_trash_original(where.location, *where.bundle);
  }
  st.dest_dir = install::pick_dest_dir(home()).string();
  // The offer shows only for an offered location the user has not kept, e.g. elsewhere with
  // apps_prompt "kept" gives false.
  st.prompt = offered_location(where.location) && s.apps_prompt != "kept";
  return ojson(st);
}

Answer install_keep(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  auto saved = store::update_settings(data_dir(), [](store::Settings& s) -> Status {
    s.apps_prompt = "kept";
    return {};
  });
  if (!saved) return fail(saved.error());
  return ojson(nullptr);
}

Answer install_move(Context& ctx, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  bool trash_original = false;
  if (auto r = args.need("trashOriginal", trash_original); !r) return fail(r.error());
  // Installing may trash an older copy or a staging folder, and the original after it.
  auto trash = TrashGuard::move(ctx.shared);
  if (!trash) return fail(trash.error());
  const auto where = current_bundle();
  if (!where.bundle) return fail("This copy of the app is not an installed app, so it cannot be moved.");
  // This check comes after the guard is taken, so it still holds the guard when it refuses.
  if (!offered_location(where.location)) return fail("The app is already in Applications.");
  const fs::path h = home();
  const fs::path dest = install::pick_dest_dir(h);
  const mactrash::MacTrash trasher(h);
  auto installed = install::install_bundle(*where.bundle, dest, trasher);
  if (!installed) return fail(installed.error());
  // Trashing the original is best effort: a failure there does not fail the move, since the new
  // copy is already installed.
  if (trash_original) (void)install::trash_original(*where.bundle, where.location, trasher);
  // The new copy is in place either way; without the thread the user reopens it.
  (void)start_exit_thread(ctx, installed->dest, std::chrono::milliseconds(900), std::chrono::milliseconds(600));
  return ojson(*installed);
}

Answer relaunch(Context& ctx, const Args&) {
  const auto where = current_bundle();
  if (!where.bundle) return fail("Reopen is only possible from the installed app.");
  // Unlike install_move, relaunch fails when the thread cannot start, because reopening is its
  // only job.
  if (!start_exit_thread(ctx, where.bundle->string(), std::chrono::milliseconds(400), std::chrono::milliseconds(500)))
    return fail("Reopen could not be started: the system refused a new thread.");
  return ojson(nullptr);
}

}  // namespace dravelle::app
