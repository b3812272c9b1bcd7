// The process entry: the self-test switches first, then the configuration and the desktop shell.
#include <iostream>
#include <string>
#include <vector>

#include "config.h"
#include "selftest_cli.h"
#include "shared.h"
#include "shell.h"

int main(int argc, char** argv) {
  using namespace dravelle::app;
  std::vector<std::string> args(argv, argv + argc);

  // A self-test ends the process itself; no window and no shell are made.
  if (int code = run_selftest_switch(args); code >= 0) return code;

  Shared shared;
  auto config = build_config_on_thread();
  if (!config) {
    std::cerr << config.error() << "\n";
    return 101;
  }
  return run_shell(*config, shared);
}
