#include "system_open.h"

#include "process.h"

namespace dravelle::app {

Status system_open(const std::vector<std::string>& args) {
  auto ran = proc::run("open", args);
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace dravelle::app
