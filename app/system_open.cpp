#include "system_open.h"

#include "process.h"

namespace dravelle::app {

Status system_open(const std::vector<std::string>& args) {
  proc::RunOptions o;
  // Not capturing: what `open` starts (a browser, an app) may live on and keep
  // any output it was given, and the caller (often the window's own thread)
  // must not wait for that.
  o.capture = false;
  auto ran = proc::run("open", args, o);
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace dravelle::app
