/*
 * Reads the clock and the environment: seconds since the epoch, clamped at 0, and HOME, which is
 * accepted only as valid UTF-8. The data folder and the home check are both derived from that
 * HOME.
 */
#include "env.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "process.h"
#include "store.h"

namespace dravelle::app {

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::filesystem::path home() {
  const char* v = std::getenv("HOME");
  if (!v) return {};
  std::string text(v);
  // lossy_utf8 changes exactly the texts that are not valid UTF-8.
  if (proc::lossy_utf8(text) != text) return {};
  return std::filesystem::path(text);
}

std::filesystem::path data_dir() { return store::data_dir_for(home()); }

Status require_home() {
  if (!home().is_absolute()) return fail(kNoHomeText);
  return {};
}

}  // namespace dravelle::app
