// Arbitrary bytes as a reply received from Vantrel: parse_http answers a status and a
// body or an error text, and the body never outgrows the input or the body limit. A
// reply that reply_complete calls whole decodes the same whatever follows it, so
// stopping the reading there on an open connection loses nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel.h"

using namespace dravelle;

namespace {

std::string outcome(const Result<vantrel::HttpReply>& r) {
  return r ? std::to_string(r->status) + " " + r->body : "! " + r.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = vantrel::parse_http(bytes);
  if (vantrel::reply_complete(bytes) &&
      outcome(r) != outcome(vantrel::parse_http(std::string(bytes) + "HTTP/1.1 0 \r\n\r\n0\r\n\r\n")))
    __builtin_trap();
  if (!r) {
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  if (r->body.size() > bytes.size()) __builtin_trap();
  if (r->body.size() > vantrel::kMaxBody) __builtin_trap();
  // Whatever came through is a body parse_reply can judge.
  auto reply = vantrel::parse_reply(r->status, r->body);
  if (!reply && reply.error().empty()) __builtin_trap();
  return 0;
}
