#include "selftest_ai.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "env.h"
#include "llm.h"
#include "wspace.h"

namespace dravelle::app {

namespace {

// 36 characters in the key form, shaped like an Anthropic key; never a real one.
constexpr const char* kDummyKey = "sk-ant-api03-DravelleSelfTest0000000";

}  // namespace

int ai_selftest(std::ostream& out) {
  bool failed = false;
  if (auto saved = llm::kc_set(kSelftestService, kSelftestAccount, kDummyKey); !saved) {
    out << "FAIL keychain: " << saved.error() << "\n";
    failed = true;
  } else if (auto back = llm::kc_get(kSelftestService, kSelftestAccount); !back) {
    out << "FAIL keychain: " << back.error() << "\n";
    failed = true;
  } else if (*back != kDummyKey) {
    out << "FAIL keychain returned a different value\n";
    failed = true;
  } else {
    out << "PASS keychain round trip\n";
  }

  // Removed whatever the save did, so no test item stays behind.
  const Status cleared = llm::kc_clear(kSelftestService, kSelftestAccount);
  if (!cleared || llm::kc_get(kSelftestService, kSelftestAccount)) {
    out << "FAIL keychain delete\n";
    failed = true;
  } else {
    out << "PASS keychain delete\n";
  }

  const auto h = home();
  if (const auto claude = llm::find_claude(h); !claude) {
    out << "SKIP claude CLI not found\n";
  } else {
    out << "claude CLI at " << claude->string() << "\n";
    auto answer = llm::ask_cli(h, "Reply with the single word OK and nothing else.", std::chrono::seconds(120));
    if (answer)
      out << "PASS claude CLI answered: " << llm::first_chars(trim_white_space(*answer), 60) << "\n";
    else
      out << "WARN claude CLI did not answer (not a build failure, read the message): " << answer.error() << "\n";
  }
  out.flush();
  return failed ? 1 : 0;
}

void run_ai_selftest() {
  const int code = ai_selftest(std::cout);
  std::cout.flush();
  std::exit(code);
}

}  // namespace dravelle::app
