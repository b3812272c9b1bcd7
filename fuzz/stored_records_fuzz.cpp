// Arbitrary bytes as settings, history and snapshot files: the strict readers answer a record or
// refuse it, and whatever they accept writes back as valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "growth.h"
#include "json_read.h"
#include "store.h"

using namespace dravelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = jsonr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  store::Settings s;
  if (read_json(*v, s).ok()) (void)jsonr::dump(nlohmann::ordered_json(s), 2);
  std::vector<store::Cleanup> history;
  if (jsonr::read(*v, history).ok()) (void)jsonr::dump(nlohmann::ordered_json(history), 2);
  growth::Snapshot snap;
  if (read_json(*v, snap).ok()) (void)jsonr::dump(nlohmann::ordered_json(snap));
  return 0;
}
