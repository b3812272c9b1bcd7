// The AI self-test (--selftest-ai): a keychain round trip through `security`, and one question to the Claude tool when it is installed.
#pragma once

#include <iosfwd>

namespace dravelle::app {

// The keychain item the self-test writes and removes, never the app's own.
inline constexpr const char* kSelftestService = "com.orvanta.dravelle.selftest";
inline constexpr const char* kSelftestAccount = "t";

// Prints PASS, FAIL, SKIP and WARN lines on `out`. Returns 1 when a keychain
// step failed, else 0; the Claude tool's result never changes it.
int ai_selftest(std::ostream& out);

// ai_selftest on standard output, then ends the process with its status.
[[noreturn]] void run_ai_selftest();

}  // namespace dravelle::app
