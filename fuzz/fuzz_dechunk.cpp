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
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t used = dechunker.Feed(input.substr(at, piece),
                                            [&outcome](std::string_view data) { outcome.data.append(data); });
    fuzz::Check(used <= piece, "used more than fed");
    outcome.used += used;
  }
  outcome.done = dechunker.done();
  if (dechunker.failed()) outcome.error = dechunker.error();
  fuzz::Check(dechunker.failed() == !outcome.error.empty(), "failed without a cause");
  fuzz::Check(!(outcome.done && dechunker.failed()), "both done and failed");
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
