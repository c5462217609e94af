// The chunked body reader alone, one row per rule of RFC 9112 7.1 it enforces. Every body is fed
// whole, in small pieces and byte by byte: all must give the same data, rest and error.
#include "http/chunked.h"

#include <string>

#include <gtest/gtest.h>

namespace tarmesh::http {
namespace {

using namespace std::string_literals;

// The data of `body` fed in pieces of `step` bytes, then " rest=" and the bytes
// not used once done, " incomplete" when not done, or " error=" and the error.
std::string dechunk(Dechunker dechunker, std::string_view body, std::size_t step) {
  std::string data;
  std::size_t used = 0;
  for (std::size_t at = 0; at < body.size(); at += step) {
    used += dechunker.Feed(body.substr(at, step), [&data](std::string_view piece) { data += piece; });
  }
  if (dechunker.failed()) return data + " error=" + dechunker.error();
  if (!dechunker.done()) return data + " incomplete";
  return data + " rest=" + std::string(body.substr(used));
}

void expect_dechunk(std::string_view body, const std::string& expected, const Dechunker& dechunker = {}) {
  for (const std::size_t step : {body.size() + 1, std::size_t{7}, std::size_t{2}, std::size_t{1}}) {
    EXPECT_EQ(dechunk(dechunker, body, step), expected)
        << testing::PrintToString(std::string(body)) << " in pieces of " << step;
  }
}

struct Case {
  std::string body;
  std::string expected;
};

TEST(Dechunker, TakesTheDataOutOfWellFormedFraming) {
  const Case cases[] = {
      // 7.1: chunk-size CRLF chunk-data CRLF, then the last chunk and an empty trailer section.
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world rest="},
      // 7.1: sizes are hexadecimal, in either case, with leading zeros.
      {"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij rest="},
      {"00000000000000000005\r\nhello\r\n000\r\n\r\n", "hello rest="},
      // 7.1: up to 15 significant digits are a size we read; the data is handed out as it comes.
      {"fffffffffffffff\r\nab", "ab incomplete"},
      {"0FFFFFFFFFFFFFFF\r\nab", "ab incomplete"},
      // 7.1.1: extensions with token and quoted values, quoted-pairs, BWS around ";" and "=".
      {"3;name=value\r\nabc\r\n0;last\r\n\r\n", "abc rest="},
      {"3 ; a = b ;c\t;\td\t=\t\"q\\\"x\\\\\" ;e=\"\"\r\nabc\r\n0\r\n\r\n", "abc rest="},
      {"3;a=\"; =,\t\xFF\\\t\"\r\nabc\r\n0\r\n\r\n", "abc rest="},
      // 2.2: a bare LF ends each line too.
      {"3\nabc\n0\n\n", "abc rest="},
      {"3\r\nabc\n0\nX: y\r\n\n", "abc rest="},
      // 7.1.2: trailer fields are checked, not kept; 5.2: obs-fold continues one.
      {"2\r\nab\r\n0\r\nX-Sum: 1\r\nX-More:\r\n\r\n", "ab rest="},
      {"2\r\nab\r\n0\r\nX-Sum: 1\r\n \tfolded \x80\r\n\r\n", "ab rest="},
      // 7.1: what follows the empty line after the last chunk is not the body's.
      {"1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "a rest=HTTP/1.1 200 OK\r\n"},
      // 7.1: chunk data is any bytes, line ends included.
      {"4\r\n\r\n\0\n\r\n0\r\n\r\n"s, "\r\n\0\n rest="s},
      // Not done before the trailer's empty line.
      {"", " incomplete"},
      {"1\r\na\r\n0\r\n", "a incomplete"},
      {"1\r\na\r", "a incomplete"},
  };
  for (const Case& c : cases) expect_dechunk(c.body, c.expected);
}

TEST(Dechunker, RefusesMalformedFraming) {
  const std::string bad = " error=malformed chunked encoding: ";
  const Case cases[] = {
      // 7.1: chunk-size = 1*HEXDIG, no prefix, sign or blank inside or after.
      {"0x6\r\n", bad + "bad chunk size line \"0x6\""},
      {"6z\r\n", bad + "bad chunk size line \"6z\""},
      {"d \r\n", bad + "bad chunk size line \"d \""},
      {" d\r\n", bad + "bad chunk size line \" d\""},
      {"2 x\r\n", bad + "bad chunk size line \"2 x\""},
      {"+1\r\n", bad + "bad chunk size line \"+1\""},
      {"\r\n", bad + "bad chunk size line \"\""},
      {";a\r\n", bad + "bad chunk size line \";a\""},
      // 7.1: at most 15 significant hexadecimal digits (a size below 2^60).
      {"1000000000000000\r\n", bad + "bad chunk size line \"1000000000000000\""},
      // 7.1.1: an extension needs a name, a value after "=", a closed quote, no stray blanks.
      {"2;\r\n", bad + "bad chunk size line \"2;\""},
      {"2;a=\r\n", bad + "bad chunk size line \"2;a=\""},
      {"2;a \r\n", bad + "bad chunk size line \"2;a \""},
      {"2;a b\r\n", bad + "bad chunk size line \"2;a b\""},
      {"2;a=b c\r\n", bad + "bad chunk size line \"2;a=b c\""},
      {"2;a=\"x\r\n", bad + "bad chunk size line \"2;a=\\\"x\""},
      {"2;a=\"x\\\"\r\n", bad + "bad chunk size line \"2;a=\\\"x\\\\\\\"\""},
      {"2;a=\"x\"y\r\n", bad + "bad chunk size line \"2;a=\\\"x\\\"y\""},
      {"2;a=\"\x01\"\r\n", bad + "bad chunk size line \"2;a=\\\"\\x01\\\"\""},
      {"2;a=b,c\r\n", bad + "bad chunk size line \"2;a=b,c\""},
      // 7.1: chunk data is followed by CRLF and nothing else.
      {"6\r\n{\"id\":JUNK\r\n0\r\n\r\n", "{\"id\":" + bad + "no line end after chunk data"},
      {"1\r\na\rb\r\n", "a" + bad + "no line end after chunk data"},
      {"1\r\na\r\r\n", "a" + bad + "no line end after chunk data"},
      // 2.2: a CR only right before LF; no NUL in framing.
      {"1\rx\r\n", bad + "bare CR in chunk size line"},
      {"1\0\r\n"s, bad + "NUL in chunk size line"},
      {"0\r\nA: b\rc\r\n", bad + "bare CR in trailer section"},
      {"0\r\nA: \0\r\n"s, bad + "NUL in trailer section"},
      // 7.1.2 and 5.1: trailer lines are field lines like the head's.
      {"0\r\nX Y: z\r\n", bad + "bad trailer line \"X Y: z\""},
      {"0\r\nX : z\r\n", bad + "bad trailer line \"X : z\""},
      {"0\r\nNo colon\r\n", bad + "bad trailer line \"No colon\""},
      {"0\r\n: z\r\n", bad + "bad trailer line \": z\""},
      {"0\r\nA: \x7F\r\n", bad + "bad trailer line \"A: \\u007f\""},
      {"0\r\n folded\r\n\r\n", bad + "bad trailer line \" folded\""},
      {"0\r\nA: b\r\n c\x01\r\n", bad + "bad trailer line \" c\\x01\""},
      // A long bad line is quoted up to its first 64 bytes.
      {"5;" + std::string(70, 'e') + " \r\n",
       bad + "bad chunk size line \"5;" + std::string(62, 'e') + "\"..."},
  };
  for (const Case& c : cases) expect_dechunk(c.body, c.expected);
}

TEST(Dechunker, HoldsEveryFramingLineToItsLimit) {
  const Dechunker small(16, 20);
  // A size line of 16 bytes with its line end passes, 17 fail as soon as the 17th arrives.
  expect_dechunk("5;" + std::string(12, 'e') + "\r\nhello\r\n0\r\n\r\n", "hello rest=", small);
  const std::string too_long = " error=reply chunk line too large: more than 16 bytes in one line";
  expect_dechunk("5;" + std::string(13, 'e') + "\r\nhello\r\n0\r\n\r\n", too_long, small);
  expect_dechunk("1\r\na\r\n5;" + std::string(100, 'e'), "a" + too_long, small);
  Dechunker endless = small;
  EXPECT_EQ(endless.Feed(std::string(100, '0'), [](std::string_view) {}), 17U);
  // A trailer field line has a limit of its own (here 20 bytes).
  expect_dechunk("1\r\na\r\n0\r\nX-Long: " + std::string(10, 'v') + "\r\n\r\n", "a rest=", small);
  expect_dechunk("1\r\na\r\n0\r\nX-Long: " + std::string(11, 'v') + "\r\n\r\n",
                 "a error=reply trailer fields too large: more than 20 bytes in one line", small);
  // The chunk data has no limit.
  const std::string big(1000, 'd');
  expect_dechunk("3e8\r\n" + big + "\r\n0\r\n\r\n", big + " rest=", small);
  // The default limits are the head's line and kMaxTrailerLine.
  expect_dechunk(std::string(kMaxReplyHeaderLine - 2, '0') + "\r\n\r\n", " rest=");
  expect_dechunk(std::string(kMaxReplyHeaderLine - 1, '0') + "\r\n\r\n",
                 " error=reply chunk line too large: more than 102400 bytes in one line");
  expect_dechunk("0\r\nX: " + std::string(kMaxTrailerLine - 5, 'v') + "\r\n\r\n", " rest=");
  expect_dechunk("0\r\nX: " + std::string(kMaxTrailerLine - 4, 'v') + "\r\n\r\n",
                 " error=reply trailer fields too large: more than 4000 bytes in one line");
}

TEST(Dechunker, UsesNothingOnceDoneOrFailed) {
  Dechunker dechunker;
  std::string data;
  const auto keep = [&data](std::string_view piece) { data += piece; };
  EXPECT_EQ(dechunker.Feed("3\r\nab", keep), 5U);
  EXPECT_EQ(data, "ab");  // handed out at once, not held back
  EXPECT_EQ(dechunker.Feed("c\r\n0\r\n\r\nnext", keep), 8U);
  EXPECT_TRUE(dechunker.done());
  EXPECT_EQ(dechunker.Feed("1\r\nx\r\n", keep), 0U);
  EXPECT_EQ(data, "abc");

  Dechunker failing;
  EXPECT_EQ(failing.Feed("1\r\nxy\r\n", keep), 5U);  // up to the byte that fails it
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(failing.Feed("1\r\nz\r\n", [](std::string_view) { ADD_FAILURE(); }), 0U);
  EXPECT_EQ(failing.error(), "malformed chunked encoding: no line end after chunk data");
}

}  // namespace
}  // namespace tarmesh::http
