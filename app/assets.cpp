/*
 * Finds packed page files by request path, inflates their Brotli streams into strings of the
 * recorded size, and picks a content type by extension; find_asset returns a pointer into the
 * packed_assets() span, which unpack then reads.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace dravelle::app {

const PackedAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& a : packed_assets())
    if (a.path == path) return &a;
  return nullptr;
}

Result<std::string> unpack(const PackedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  // Starts at the buffer's capacity, and the decoder lowers it to the bytes it produced, so a
  // stream that inflates short fails the size check below.
  std::size_t written = out.size();
  auto status = BrotliDecoderDecompress(asset.size, asset.data, &written, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || written != asset.raw_size)
    return fail("damaged page file " + std::string(asset.path));
  return out;
}

std::string_view mime_type(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
  };
  for (const auto& k : kinds)
    if (path.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

}  // namespace dravelle::app
