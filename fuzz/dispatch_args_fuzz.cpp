// Random command names and argument JSON through the real dispatcher: an unknown name is answered with
// the not-found text naming it as sent, every call is answered exactly once, and a bad argument gives
// the invalid-args text naming the key and the command, and arguments nested too deeply are refused with
// one text whatever the command. Input: the name, a line end, the JSON.
//
// Only commands that stay inside the data folder are run (no Finder, no other programs, no relaunch);
// the home folder is a fresh temporary folder, so nothing of the machine's own is touched.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch.h"
#include "test_harness.h"

using namespace dravelle;
using namespace dravelle::app;

namespace {

const std::set<std::string>& runnable() {
  static const std::set<std::string> names = {"cancel_op",        "clean",      "undo",          "history",
                                              "protected_list",   "set_settings", "project_root_add",
                                              "project_root_remove", "monthly_info", "install_keep",
                                              "ai_consent",       "ai_ways"};
  return names;
}

bool in_table(const std::string& name) {
  for (const auto& c : command_table())
    if (c.name == name) return true;
  return false;
}

testing::Harness& harness() {
  static testing::Harness* h = [] {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravelle-fuzz-home-XXXXXX";
    const char* home = ::mkdtemp(tmpl.data());
    if (!home) __builtin_trap();
    std::filesystem::create_directories(std::filesystem::path(home) / "Projects/app");
    ::setenv("HOME", home, 1);
    ::setenv("PATH", "/nonexistent", 1);  // nothing outside can be started
    return new testing::Harness();
  }();
  return *h;
}

// The invalid-args text for some key of `name`, or any other text.
void check_error(const std::string& name, const std::string& error) {
  if (error.empty()) __builtin_trap();
  const std::string head = "invalid args `";
  if (error.rfind(head, 0) != 0) return;
  const auto key_end = error.find('`', head.size());
  if (key_end == std::string::npos) __builtin_trap();
  const std::string rest = "` for command `" + name + "`: ";
  if (error.compare(key_end, rest.size(), rest) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string name = input.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : input.substr(nl + 1);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) parsed = nlohmann::json::object();

  if (not_found_text(name) != "Command " + name + " not found") __builtin_trap();

  // The argument reader on its own, with keys of every kind.
  Args args(name, parsed);
  std::vector<std::string> ids;
  bool flag = false;
  std::string text;
  std::optional<std::uint32_t> days;
  std::optional<std::vector<std::string>> only;
  auto check = [&](const dravelle::Status& s, const char* key) {
    if (!s.ok() && s.error().rfind(std::string("invalid args `") + key + "` for command `" + name + "`: ", 0) != 0)
      __builtin_trap();
  };
  check(args.need("ids", ids), "ids");
  check(args.need("dryRun", flag), "dryRun");
  check(args.need("path", text), "path");
  check(args.maybe("remindDays", days), "remindDays");
  check(args.maybe("only", only), "only");

  // The dispatcher itself.
  if (in_table(name) && !runnable().count(name)) return 0;
  auto& h = harness();
  auto pending = h.start(name, parsed);
  const Answer answer = pending->wait(std::chrono::seconds(30));
  if (pending->count() != 1) __builtin_trap();
  if (!in_table(name)) {
    if (answer.ok() || answer.error() != not_found_text(name)) __builtin_trap();
    return 0;
  }
  if (args_too_deep(parsed)) {
    if (answer.ok() || answer.error() != kTooDeepText) __builtin_trap();
    return 0;
  }
  if (!answer.ok()) check_error(name, answer.error());
  return 0;
}
