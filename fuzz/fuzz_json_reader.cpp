// Fuzzes the JSON reader: any input must be read the same way whatever the
// chunk size; every accepted record must survive encode -> read -> encode
// with the same bytes, and its producer must make exactly those bytes, of the
// length the reader worked out, in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "json/json.h"
#include "test_support/json_writer.h"
#include "util/source.h"
#include "value/value.h"

namespace tarmesh {
namespace {

using fuzz::Die;

// What the producer of `record` makes, `piece` bytes at a time; it must be
// exactly `document`.
void CheckProducer(const value::Record& record, const std::string& document, std::size_t piece) {
  Result<std::unique_ptr<json::DocumentProducer>> producer = json::NewDocumentProducer(record);
  if (!producer.ok()) Die("no producer for an accepted record", producer.error().text());
  if ((*producer)->size() != document.size()) Die("produced length differs", document);
  std::string made;
  std::string buffer(piece, '\0');
  while (const std::size_t n = (*producer)->Produce(buffer.data(), piece)) made.append(buffer.data(), n);
  if (made != document) Die("produced document differs", document);
}

// The outcome of reading `input` in chunks of `chunk` bytes: the error text,
// or the record's canonical encoding after "ok ".
std::string ReadAndEncode(std::string_view input, std::size_t chunk) {
  value::Record record;
  io::StringSource source(input, chunk);
  const Status status = json::ReadRecord(source, record);
  if (!status.ok()) return "error " + status.error().text();
  Result<std::string> document = test_support::EncodeJson(record.as_value());
  // Every number read is finite, so the writer must accept whatever was read.
  if (!document.ok()) Die("encoding an accepted record failed", document.error().text());
  CheckProducer(record, *document, chunk == 1 ? 7 : 4096);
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

}  // namespace tarmesh
