// The chunked-transfer decoder alone: the data out of the framing, and the line limits. Chunked
// replies on the wire are tested end to end: nginx's in tests/test_nginx.py, endless lines in
// tests/test_faults.py.
#include "http/chunked.h"

#include <string>

#include <gtest/gtest.h>

namespace tarmesh::http {
namespace {

// The data of `body` fed in pieces of `step` bytes, and "[too long]" where the
// dechunker refused a line.
std::string Dechunk(std::string_view body, std::size_t step, std::size_t max_line = 16) {
  Dechunker dechunker(max_line, max_line + 4);
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (!dechunker.Feed(body.substr(at, step), [&out](std::string_view data) { out += data; })) {
      return out + (dechunker.in_trailer() ? "[trailer too long]" : "[too long]");
    }
  }
  return out;
}

TEST(Dechunker, TakesTheDataOutOfTheFraming) {
  struct Case {
    std::string_view body;
    std::string data;
  };
  const Case cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},           // hexadecimal sizes
      {"3;name=value\r\nabc\r\n0;last\r\n\r\n", "abc"},         // extensions
      {"3\nabc\n0\n\n", "abc"},                                 // bare line feeds
      {"2\r\nab\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "ab"},  // trailer fields
      {"1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "a"},          // what follows is ignored
      {"2\r\n\r\n\r\n0\r\n\r\n", "\r\n"},                       // data is data
      {"", ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.body.size() + 1}) {
      EXPECT_EQ(Dechunk(c.body, step), c.data) << c.body << " in pieces of " << step;
    }
  }
}

TEST(Dechunker, HoldsEveryFramingLineToTheLimit) {
  const std::string sixteen = "5;" + std::string(12, 'e') + "\r\n";  // 16 bytes with the line feed
  EXPECT_EQ(Dechunk(sixteen.substr(0, 15) + "\nhello\r\n0\r\n\r\n", 3), "hello");
  EXPECT_EQ(Dechunk("5;" + std::string(13, 'e') + "\r\nhello\r\n0\r\n\r\n", 3), "[too long]");
  EXPECT_EQ(Dechunk("1\r\na\r\n5;" + std::string(100, 'e'), 1), "a[too long]");
  // A trailer field has a limit of its own (here 20 bytes).
  EXPECT_EQ(Dechunk("1\r\na\r\n0\r\nX-Long: " + std::string(10, 'v') + "\r\n\r\n", 4), "a");
  EXPECT_EQ(Dechunk("1\r\na\r\n0\r\nX-Long: " + std::string(20, 'v') + "\r\n\r\n", 4), "a[trailer too long]");
  // The chunk data itself has no limit.
  const std::string big(1000, 'd');
  EXPECT_EQ(Dechunk("3e8\r\n" + big + "\r\n0\r\n\r\n", 64), big);
  // Once refused, it stays refused.
  Dechunker dechunker(4, 4);
  EXPECT_FALSE(dechunker.Feed("1;xxxx", [](std::string_view) {}));
  EXPECT_FALSE(dechunker.Feed("\r\na\r\n", [](std::string_view) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace tarmesh::http
