// The page's commands: one row each, in the order of the page's command list.
#include "cmd_engine.h"
#include "dispatch.h"

namespace dravelle::app {

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"scan_disk", Runs::async, scan_disk},
      {"cancel_op", Runs::main_thread, cancel_op},
      {"clean", Runs::async, clean},
      {"undo", Runs::async, undo},
  };
  return table;
}

}  // namespace dravelle::app
