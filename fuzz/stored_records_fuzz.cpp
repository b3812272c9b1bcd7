// Arbitrary bytes as settings, history and snapshot files: the strict readers answer a record or
// refuse it, whatever they accept writes back as valid JSON that reads back the same, and the file
// readers of the data folder never fail on such a file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "growth.h"
#include "json_read.h"
#include "store.h"

using namespace dravelle;

namespace {

// A data folder of its own under TMPDIR, whose three records are one file under
// three names (creating files is slow on some systems; one write per input keeps
// the pace). Hard links: the readers do not follow symbolic ones.
const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravelle-fuzz-data-XXXXXX";
    if (!::mkdtemp(tmpl.data())) __builtin_trap();
    const std::filesystem::path d(tmpl);
    std::ofstream(d / "history.json").put('x');
    std::filesystem::create_hard_link(d / "history.json", d / "settings.json");
    std::filesystem::create_hard_link(d / "history.json", d / "last-scan.json");
    return d;
  }();
  return dir;
}

void put(std::string_view bytes) {
  std::ofstream(data_dir() / "history.json", std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// What was accepted writes and reads back unchanged.
template <class T>
void round_trip(const T& value, int indent) {
  const std::string text = jsonr::dump(nlohmann::ordered_json(value), indent);
  auto again = jsonr::parse(text);
  if (!again.ok()) __builtin_trap();
  T back{};
  if (!jsonr::read(*again, back).ok()) __builtin_trap();
  if (jsonr::dump(nlohmann::ordered_json(back), indent) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto v = jsonr::parse(bytes);
  if (!v.ok()) return 0;
  // The readers of the data folder, on the file as it stands.
  put(bytes);
  (void)store::load_settings(data_dir());
  (void)store::load_history(data_dir());
  (void)growth::load_snapshot(data_dir());
  store::Settings s;
  if (read_json(*v, s).ok()) round_trip(s, 2);
  std::vector<store::Cleanup> history;
  if (jsonr::read(*v, history).ok()) round_trip(history, 2);
  growth::Snapshot snap;
  if (read_json(*v, snap).ok()) round_trip(snap, -1);
  return 0;
}
