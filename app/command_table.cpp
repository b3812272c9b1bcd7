// The page's commands: one row each, in the order of the page's command list.
#include "cmd_ai.h"
#include "cmd_ai_ask.h"
#include "cmd_ai_plan.h"
#include "cmd_engine.h"
#include "cmd_install.h"
#include "cmd_llm.h"
#include "cmd_system.h"
#include "cmd_vantrel.h"
#include "dispatch.h"
#include "selftest_cli.h"

namespace dravelle::app {

// Each row holds a name, the thread it runs on and its handler. find_command walks the rows in
// order and takes the first exact name match. Under Runs::main_thread, dispatch runs the handler
// before it returns; under Runs::async, it spawns the handler on the runtime. dispatch_test checks
// the names, their order and each row's Runs value against its own list of 40 rows, 9 of them
// asynchronous. Adding, moving or re-threading a row means changing that list too.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"scan_disk", Runs::async, scan_disk},
      {"cancel_op", Runs::main_thread, cancel_op},
      {"clean", Runs::async, clean},
      {"undo", Runs::async, undo},
      {"disk", Runs::main_thread, disk_cmd},
      {"history", Runs::main_thread, history_cmd},
      {"protected_list", Runs::main_thread, protected_list},
      {"app_info", Runs::main_thread, app_info},
      {"trash_info", Runs::async, trash_info},
      {"set_settings", Runs::main_thread, set_settings},
      {"project_root_add", Runs::main_thread, project_root_add},
      {"project_root_remove", Runs::main_thread, project_root_remove},
      {"reveal", Runs::main_thread, reveal},
      {"open_url", Runs::main_thread, open_url},
      {"empty_trash", Runs::async, empty_trash},
      {"open_trash", Runs::main_thread, open_trash},
      {"perm_status", Runs::main_thread, perm_status},
      {"open_privacy", Runs::main_thread, open_privacy},
      {"monthly_info", Runs::main_thread, monthly_info},
      {"install_state", Runs::main_thread, install_state},
      {"install_keep", Runs::main_thread, install_keep},
      {"install_move", Runs::main_thread, install_move},
      {"relaunch", Runs::main_thread, relaunch},
      {"selftest", Runs::async, selftest},
      {"ai_prepare", Runs::async, ai_prepare},
      {"ai_compose", Runs::main_thread, ai_compose},
      {"ai_review", Runs::main_thread, ai_review},
      {"security_trash", Runs::async, security_trash},
      {"ai_handoff_save", Runs::main_thread, ai_handoff_save},
      {"ai_handoff_plan", Runs::main_thread, ai_handoff_plan},
      {"ai_handoff_open", Runs::main_thread, ai_handoff_open},
      {"ai_plan_poll", Runs::main_thread, ai_plan_poll},
      {"api_key_save", Runs::main_thread, api_key_save},
      {"api_key_clear", Runs::main_thread, api_key_clear},
      {"open_vantrel", Runs::main_thread, open_vantrel},
      {"ai_ask", Runs::async, ai_ask},
      {"ai_consent", Runs::main_thread, ai_consent},
      {"open_claude", Runs::main_thread, open_claude},
      {"ai_ways", Runs::main_thread, ai_ways},
      {"ai_transports", Runs::main_thread, ai_transports},
  };
  // The table is a function-local static, built once on the first call. The language ensures a
  // single initialization even when first calls race. Callers get a reference, so Command pointers
  // into the table stay valid for the program's life; dispatch's background tasks capture such a
  // pointer.
  return table;
}

}  // namespace dravelle::app
