// Fuzzes the JSON reader: any input must be read the same way whatever the
// chunk size, and every accepted record must survive encode -> read -> encode
// with the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "json/json.h"
#include "util/source.h"
#include "value/value.h"

namespace {

using fuzz::Die;

// The outcome of reading `input` in chunks of `chunk` bytes: the error text, or
// the record's canonical encoding after "ok ".
std::string ReadAndEncode(std::string_view input, std::size_t chunk) {
  io::StringSource source(input, chunk);
  value::Record record;
  if (Status status = json::ReadRecord(source, record); !status.ok()) return "error " + status.error().text();
  Result<std::string> document = json::Encode(record.as_value());
  // Every number read is finite, so the writer must accept whatever was read.
  if (!document.ok()) Die("encoding an accepted record failed", document.error().text());
  return "ok " + *document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const std::string whole = ReadAndEncode(input, SIZE_MAX);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}}) {
    if (ReadAndEncode(input, chunk) != whole) Die("chunked read differs", whole);
  }
  if (!whole.starts_with("ok ")) return 0;
  const std::string_view document = std::string_view(whole).substr(3);
  const std::string again = ReadAndEncode(document, SIZE_MAX);
  if (again != whole) Die("round trip changed the document", document);
  return 0;
}
