// Reads one JSON value from standard input into an event record and writes its
// canonical document to standard output: the reader and writer without the
// network. `bench_json encode` builds the whole document at once (the plain
// writer of the test support) instead of producing it in pieces as the program
// sends it. With `-t` the time of each step goes to standard error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "test_support/json_writer.h"
#include "util/source.h"
#include "util/sys.h"
#include "value/value.h"

int main(int argc, char** argv) {
  bool encode = false;
  bool timed = false;
  for (int i = 1; i < argc; ++i) {
    encode = encode || std::strcmp(argv[i], "encode") == 0;
    timed = timed || std::strcmp(argv[i], "-t") == 0;
  }
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  auto lap = [&](const char* step) {
    const auto now = Clock::now();
    if (timed) {
      std::fprintf(stderr, "%-8s %6.1f ms\n", step,
                   std::chrono::duration<double, std::milli>(now - started).count());
      // The memory in use so far: peak, and now by kind.
      if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
          if (std::strncmp(line, "VmHWM", 5) == 0 || std::strncmp(line, "Rss", 3) == 0)
            std::fputs(line, stderr);
        }
        std::fclose(status);
      }
    }
    started = now;
  };

  tarmesh::value::Record record;
  tarmesh::io::FdSource in(0, "/dev/stdin");
  if (const tarmesh::Status read = tarmesh::json::ReadRecord(in, record); !read) {
    std::fprintf(stderr, "%s\n", read.error().text().c_str());
    return 1;
  }
  lap("read");
  if (encode) {
    tarmesh::Result<std::string> document = tarmesh::test_support::EncodeJson(record.as_value());
    if (!document) {
      std::fprintf(stderr, "%s\n", document.error().text().c_str());
      return 1;
    }
    lap("encode");
    return tarmesh::sys::WriteAll(1, *document) ? 0 : 1;
  }
  auto producer = tarmesh::json::NewDocumentProducer(record);
  if (!producer) {
    std::fprintf(stderr, "%s\n", producer.error().text().c_str());
    return 1;
  }
  std::vector<char> buffer(std::size_t{2} << 20);
  while (const std::size_t n = (*producer)->Produce(buffer.data(), buffer.size())) {
    if (!tarmesh::sys::WriteAll(1, std::string_view(buffer.data(), n))) return 1;
  }
  lap("produce");
  return 0;
}
