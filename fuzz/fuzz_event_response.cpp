// Fuzzes the decoder of the service's reply, whole and one byte at a time:
// both must give the same record or the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/client.h"
#include "fuzz_common.h"
#include "util/source.h"

namespace tarmesh {
namespace {

std::string Decode(std::string_view input, std::size_t chunk) {
  io::StringSource body(input, chunk);
  Result<eventResponse> decoded = DecodeEventResponse(body);
  if (!decoded.ok()) return "error " + decoded.error().text();
  return "ok " + decoded->ID + '\0' + std::to_string(decoded->Success) + '\0' + decoded->Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const std::string whole = Decode(input, SIZE_MAX);
  fuzz::Check(Decode(input, 1) == whole, "decoding byte by byte differs", whole);
  return 0;
}

}  // namespace tarmesh
