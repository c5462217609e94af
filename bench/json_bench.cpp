// Reads one JSON value from standard input into an event record and writes its
// canonical encoding to standard output: the reader and writer without the network.
#include <cstdio>
#include <string>

#include "json/json.h"
#include "util/source.h"
#include "util/sys.h"
#include "value/value.h"

int main() {
  value::Record record;
  io::FdSource in(0, "/dev/stdin");
  if (Status read = json::ReadRecord(in, record); !read) {
    std::fprintf(stderr, "%s\n", read.error().text().c_str());
    return 1;
  }
  Result<std::string> document = json::Encode(record.as_value());
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().text().c_str());
    return 1;
  }
  return sys::write_all(1, *document) ? 0 : 1;
}
