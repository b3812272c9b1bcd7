#include "llm_keychain.h"

#include <chrono>

#include "llm_cli.h"
#include "process.h"
#include "tools.h"
#include "wspace.h"

namespace dravelle::llm {

namespace {

std::string security() { return fixed_tool("security").string(); }

}  // namespace

bool valid_key(std::string_view key) {
  const std::string t = trim_white_space(key);
  if (t.size() < 20 || t.size() > 300) return false;
  for (unsigned char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> kc_get(std::string_view service, std::string_view account) {
  auto ran = proc::run(security(), {"find-generic-password", "-s", std::string(service), "-a", std::string(account), "-w"});
  if (!ran) return fail(ran.error());
  if (!ran->success()) return fail(kNoKeySavedText);
  return trim_white_space(proc::lossy_utf8(ran->out));
}

Status kc_set(std::string_view service, std::string_view account, std::string_view key) {
  if (!valid_key(key)) return fail(kBadKeyText);
  const std::string k = trim_white_space(key);
  (void)proc::run(security(), {"delete-generic-password", "-s", std::string(service), "-a", std::string(account)});
  // The key travels on standard input only: in an argument list every local
  // user could read it from the process table. There is deliberately no
  // second save with the key as an argument when this one does not read back.
  const std::string line = "add-generic-password -U -s " + std::string(service) + " -a " + std::string(account) +
                           " -l \"" + std::string(kKeyLabel) + "\" -w " + k + "\n";
  // A save run that failed saved nothing: its own error (the tool could not
  // start, ran out of time or refused) is the answer, not the read-back's.
  if (auto saved = run_process(security(), {"-i"}, line, "/tmp", std::chrono::seconds(15)); !saved)
    return fail(saved.error());
  auto back = kc_get(service, account);
  if (back && *back == k) return {};
  return fail(kReadBackText);
}

Status kc_clear(std::string_view service, std::string_view account) {
  auto ran = proc::run(security(), {"delete-generic-password", "-s", std::string(service), "-a", std::string(account)});
  if (!ran) return fail(ran.error());
  if (ran->success()) return {};
  const std::string err = proc::lossy_utf8(ran->err);
  if (err.find("could not be found") != std::string::npos) return {};
  return fail(trim_white_space(err));
}

bool keychain_has() {
  auto k = kc_get(kKeyService, kKeyAccount);
  return k && valid_key(*k);
}

Status keychain_set(std::string_view key) { return kc_set(kKeyService, kKeyAccount, key); }

Status keychain_clear() { return kc_clear(kKeyService, kKeyAccount); }

}  // namespace dravelle::llm
