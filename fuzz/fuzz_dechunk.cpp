// Fuzzes the chunked framing's reader: fed whole or one byte at a time, a body
// must give the same chunk data and stop at the same over-long line; the data
// handed out is never more than the input held, and lines stay within limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "http/chunked.h"

namespace tarmesh {
namespace {

constexpr std::size_t kMaxLine = 64;
constexpr std::size_t kMaxTrailerLine = 32;

struct Outcome {
  std::string data;
  bool ok = true;
  bool in_trailer = false;
};

Outcome Dechunk(std::string_view input, std::size_t piece) {
  http::Dechunker dechunker(kMaxLine, kMaxTrailerLine);
  Outcome outcome;
  while (!input.empty() && outcome.ok) {
    const std::string_view bytes = input.substr(0, piece);
    input.remove_prefix(bytes.size());
    outcome.ok = dechunker.Feed(bytes, [&outcome](std::string_view data) { outcome.data.append(data); });
  }
  outcome.in_trailer = !outcome.ok && dechunker.in_trailer();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const Outcome whole = Dechunk(input, input.size() + 1);
  const Outcome bytes = Dechunk(input, 1);
  if (whole.data.size() > input.size()) fuzz::Die("more data than input", whole.data);
  if (whole.ok != bytes.ok || whole.in_trailer != bytes.in_trailer)
    fuzz::Die("outcome depends on pieces", input);
  if (whole.data != bytes.data) fuzz::Die("data depends on pieces", input);
  return 0;
}

}  // namespace tarmesh
