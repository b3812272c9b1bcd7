// The command-line self-tests (end-to-end, refused folder, install), the switch that picks one, and the page's selftest command.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.h"

namespace dravelle::app {

// The first self-test switch present as a whole argument (argument 0 included),
// tested in the order "--selftest-install", "--selftest-ai", "--selftest-denied", "--selftest";
// none when no argument is exactly one of them.
std::optional<std::string> selftest_switch(const std::vector<std::string>& args);

// Runs the self-test the arguments ask for and ends the process with its exit
// status. Returns -1 (and does nothing) when no switch is present.
int run_selftest_switch(const std::vector<std::string>& args);

// Each runner prints its result on standard output and ends the process.
[[noreturn]] void run_selftest_cli(const std::vector<std::string>& args);
[[noreturn]] void run_denied_selftest();
[[noreturn]] void run_install_cli(const std::vector<std::string>& args);

// The same runners returning their exit status and printing to the given streams.
int selftest_cli(const std::vector<std::string>& args, std::ostream& out);
int denied_selftest(std::ostream& out);
int install_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The page's command: the Trash round trip's steps (an empty list when its job failed).
Answer selftest(Context& ctx, const Args& args);

}  // namespace dravelle::app
