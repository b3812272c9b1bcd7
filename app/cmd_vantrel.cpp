/*
 * Opens an app bundle, looking first in the user's Applications folder and then in the system one,
 * and opens the first directory found. If neither exists, it probes a local TCP port and opens a
 * loopback page on it. The port comes from an environment variable, or 4747.
 */
#include "cmd_vantrel.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "env.h"
#include "process.h"
#include "system_open.h"
#include "vantrel.h"

namespace dravelle::app {

namespace fs = std::filesystem;

std::uint16_t vantrel_page_port() {
  const char* v = std::getenv("DRAVELLE_VANTREL_PAGE_PORT");
  // A value that is not a count, or is 0 or above 65535, falls back to 4747; for example, 70000
  // gives 4747.
  if (const auto port = v ? proc::parse_count(v) : std::nullopt; port && *port >= 1 && *port <= 65535)
    return static_cast<std::uint16_t>(*port);
  return 4747;
}

Answer open_vantrel(Context&, const Args&) {
  static constexpr const char* kBundle = "Orvanta Vantrel.app";
  std::vector<fs::path> places;
  // Without a usable home folder the user's own Applications folder would be
  // looked up relative to the working folder: only the system one counts then.
  if (const fs::path h = home(); h.is_absolute()) places.push_back(h / "Applications" / kBundle);
  places.push_back(fs::path("/Applications") / kBundle);
  for (const auto& place : places) {
    std::error_code ec;
    // A missing entry and a stat error both just move on to the next place.
    if (!fs::is_directory(place, ec)) continue;
    if (auto opened = system_open({place.string()}); !opened) return fail(opened.error());
    return nlohmann::ordered_json(nullptr);
  }
  const std::uint16_t port = vantrel_page_port();
  if (!vantrel::tcp_probe(port))
    return fail("Vantrel was not found. Open it yourself (or install it), then paste the prompt into a chat.");
  if (auto opened = system_open({"http://127.0.0.1:" + std::to_string(port) + "/"}); !opened)
    return fail(opened.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace dravelle::app
