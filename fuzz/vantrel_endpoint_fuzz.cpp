// Arbitrary bytes as Vantrel's endpoint file in a home folder of the fuzzer's own: the reader
// answers an endpoint only with version 1, an allowed port and a valid token, and answers
// exactly as the check of the same text in memory does.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel.h"

using namespace dravelle;

namespace {

const std::filesystem::path& home() {
  static const std::filesystem::path dir = [] {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravelle-fuzz-vantrel-XXXXXX";
    if (!::mkdtemp(tmpl.data())) __builtin_trap();
    std::filesystem::create_directories(std::filesystem::path(tmpl) / ".orvanta");
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

std::string describe(const vantrel::EndpointRead& r) {
  if (auto* ep = std::get_if<vantrel::Endpoint>(&r)) return std::to_string(ep->port) + " " + ep->token;
  return std::get<vantrel::VantrelStatus>(r).message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto file = home() / vantrel::kEndpointFile;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(file.c_str(), 0600);
  const auto from_file = vantrel::read_endpoint(home());
  const auto in_memory = vantrel::check_endpoint_text(bytes);
  if (size <= vantrel::kMaxEndpointBytes && describe(from_file) != describe(in_memory)) __builtin_trap();
  if (auto* ep = std::get_if<vantrel::Endpoint>(&from_file)) {
    if (size > vantrel::kMaxEndpointBytes) __builtin_trap();
    if (ep->port < 1024 || !vantrel::token_ok(ep->token)) __builtin_trap();
  } else if (std::get<vantrel::VantrelStatus>(from_file).state != vantrel::VantrelState::invalid) {
    __builtin_trap();
  }
  return 0;
}
