// Fuzzes the chunked body reader: fed whole or one byte at a time, a body must
// give the same chunk data, bytes used and outcome (done, or the same error);
// the data handed out is never more than the input held, and an error quotes a
// bounded part of a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "http/chunked.h"

namespace tarmesh {
namespace {

// Small limits, so that inputs of a few hundred bytes reach them.
constexpr std::size_t kMaxLine = 64;
constexpr std::size_t kMaxTrailerLine = 32;

struct Outcome {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  std::string error;
};

Outcome Dechunk(std::string_view input, std::size_t piece) {
  http::Dechunker dechunker(kMaxLine, kMaxTrailerLine);
  Outcome outcome;
  outcome.used = fuzz::FeedInPieces(input, piece, [&](std::string_view bytes) {
    return dechunker.Feed(bytes, [&outcome](std::string_view data) { outcome.data.append(data); });
  });
  outcome.done = dechunker.done();
  if (dechunker.failed()) outcome.error = dechunker.error();
  fuzz::CheckEnd(outcome.done, dechunker.failed(), outcome.error);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const Outcome whole = Dechunk(input, input.size() + 1);
  const Outcome bytes = Dechunk(input, 1);
  if (whole.data.size() > input.size()) fuzz::Die("more data than input", whole.data);
  fuzz::CheckLineReading(input, whole, bytes);
  if (whole.data != bytes.data) fuzz::Die("data depends on pieces", input);
  return 0;
}

}  // namespace tarmesh
