// Fuzzes the gzip decoder: read whole or one byte at a time into buffers of
// different sizes, a stream must give the same bytes, or fail with the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/gzip.h"
#include "util/source.h"

namespace tarmesh {
namespace {

// The decoded bytes (at most `limit` of them) and the error text, if any.
std::pair<std::string, std::string> Decode(std::string_view input, std::size_t chunk, std::size_t capacity) {
  constexpr std::size_t kLimit = std::size_t{1} << 22;
  io::StringSource compressed(input, chunk);
  http::GunzipSource gunzip(compressed);
  std::string out;
  std::string buffer(capacity, '\0');
  while (out.size() < kLimit) {
    auto got = gunzip.Read(buffer.data(), buffer.size());
    if (!got) return {out, got.error().text()};
    if (*got == 0) return {out, ""};
    out.append(buffer.data(), *got);
  }
  return {out.substr(0, kLimit), "limit"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = Decode(input, SIZE_MAX, 1 << 16);
  const auto bytes = Decode(input, 1, 7);
  if (whole.second == "limit" || bytes.second == "limit") return 0;
  if (whole.second != bytes.second) std::abort();
  if (whole.second.empty() && whole.first != bytes.first) std::abort();
  return 0;
}

}  // namespace tarmesh
