// Random command names and argument JSON: the not-found text names the command as sent, and
// argument reading answers a value or the invalid-args text, never a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.h"

using namespace dravelle;
using namespace dravelle::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string name = input.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : input.substr(nl + 1);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) parsed = nlohmann::json::object();

  if (not_found_text(name) != "Command " + name + " not found") __builtin_trap();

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
  return 0;
}
