// Arbitrary plan files in the hand-off folder: loading gives back exactly the file or an error, and polling reports a plan only as the file's whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "ai_handoff.h"

namespace fs = std::filesystem;

namespace {

// One throwaway home under TMPDIR (scripts/fuzz points it into the build folder).
const fs::path& home() {
  static const fs::path h = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/handoff-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::create_directories(fs::path(pattern) / dravelle::ai::kHandoffName);
    return fs::path(pattern);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path plan = dravelle::ai::handoff_dir(home()) / "plan.json";
  {
    std::ofstream out(plan, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto loaded = dravelle::ai::load_handoff_plan(home());
  if (loaded && *loaded != bytes) __builtin_trap();

  // Polled long after it was written, for the report "r1" or for a report id the file cannot carry.
  std::optional<dravelle::ai::PlanStamp> seen;
  const std::uint64_t now_ms = std::uint64_t{1} << 50;
  auto polled = dravelle::ai::poll_plan(home(), bytes.size() % 2 ? "r1" : "", seen, now_ms);
  if (polled.state == "ready" && (!polled.message || *polled.message != bytes || !loaded)) __builtin_trap();
  if (polled.state != "none" && polled.state != "partial" && !seen) __builtin_trap();
  auto again = dravelle::ai::poll_plan(home(), "r1", seen, now_ms);
  if (polled.state != "none" && polled.state != "partial" && again.state != "none") __builtin_trap();
  return 0;
}
