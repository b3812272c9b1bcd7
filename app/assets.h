// The page files compiled into the program (Brotli-compressed at build time) and how they are served.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace dravelle::app {

// Sent with every answer of the page's origin.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct PackedAsset {
  std::string_view path;        // "/index.html"
  const unsigned char* data;    // Brotli stream
  std::size_t size;             // stored bytes
  std::size_t raw_size;         // bytes after decompression
};

// Every packed file (generated at build time from ui/).
std::span<const PackedAsset> packed_assets();

// The file at `path` ("/name"; "/" means "/index.html"), or null.
const PackedAsset* find_asset(std::string_view path);

// The file's bytes. Error: the stream is damaged or not of the recorded size.
Result<std::string> unpack(const PackedAsset& asset);

// The content type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace dravelle::app
