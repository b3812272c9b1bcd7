// Arbitrary df output: a reading is either none or consistent (used never exceeds total, and
// used + free equals total whenever free fits in total).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = dravelle::disk::parse_df(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d && (d->total_bytes == 0 || d->used_bytes > d->total_bytes ||
            (d->free_bytes <= d->total_bytes && d->used_bytes + d->free_bytes != d->total_bytes)))
    __builtin_trap();
  return 0;
}
