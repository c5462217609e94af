// The reply head's reader and the body framing rules, one row per rule of RFC 9112 (and 9110) they
// enforce. Each head is fed whole, in small pieces and byte by byte: all must read it alike.
#include "http/reply.h"

#include <string>

#include <gtest/gtest.h>

namespace tarmesh::http {
namespace {

using namespace std::string_literals;

// What a reader made of `input` fed in pieces of `step` bytes: the error, or
// "incomplete", or the head as `<status> 1.<minor> {Name: value}... rest=<bytes not used>`.
std::string read_head(std::string_view input, std::size_t step) {
  HeadReader reader;
  std::size_t used = 0;
  for (std::size_t at = 0; at < input.size() && !reader.done() && !reader.failed(); at += step) {
    used += reader.Feed(input.substr(at, step));
  }
  if (reader.failed()) return reader.error();
  if (!reader.done()) return "incomplete";
  const ReplyHead& head = reader.head();
  std::string out = std::to_string(head.status) + " 1." + std::to_string(head.minor) + " ";
  for (const Header& header : head.headers) out += "{" + header.name + ": " + header.value + "}";
  return out + " rest=" + std::string(input.substr(used));
}

// Checks that every way of feeding `input` reads `expected`.
void expect_read(std::string_view input, const std::string& expected) {
  for (const std::size_t step : {input.size() + 1, std::size_t{7}, std::size_t{2}, std::size_t{1}}) {
    EXPECT_EQ(read_head(input, step), expected)
        << testing::PrintToString(std::string(input)) << " in pieces of " << step;
  }
}

struct HeadCase {
  std::string input;
  std::string expected;
};

TEST(HeadReader, ReadsWellFormedHeads) {
  const HeadCase cases[] = {
      // 9112 4: status line, reason phrase, field lines; the body is left unused.
      {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", "201 1.1 {Content-Length: 2} rest={}"},
      // 9112 4: the reason phrase may be empty, and so may be the SP before it.
      {"HTTP/1.1 201\r\n\r\n", "201 1.1  rest="},
      {"HTTP/1.1 201 \r\n\r\n", "201 1.1  rest="},
      // 9112 4: reason-phrase = *( HTAB / SP / VCHAR / obs-text ).
      {"HTTP/1.1 200 Tout\t va \xC3\xA9\xFF\r\n\r\n", "200 1.1  rest="},
      // 9112 4: codes from 100 to 599; 9112 2.3: HTTP/1.0 as minor 0.
      {"HTTP/1.0 599 x\r\n\r\n", "599 1.0  rest="},
      // 9110 2.5: a higher minor version is read as 1.1, kept as received.
      {"HTTP/1.9 200 OK\r\n\r\n", "200 1.9  rest="},
      // 9112 2.2: a bare LF ends a line too, mixed with CRLF.
      {"HTTP/1.1 200 OK\nA: b\r\nC: d\n\nbody", "200 1.1 {A: b}{C: d} rest=body"},
      // 9112 5.1: OWS around the value is not part of it; an empty value is one.
      {"HTTP/1.1 200 OK\r\nA: \t b \t c \t\r\nE:\r\nF:   \r\n\r\n", "200 1.1 {A: b \t c}{E: }{F: } rest="},
      // 9110 5.6.2: a name is any token; the value may hold colons.
      {"HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09azAZ: v\r\nLocation: http://h:1/\r\n\r\n",
       "200 1.1 {!#$%&'*+-.^_`|~09azAZ: v}{Location: http://h:1/} rest="},
      // 9110 5.5: obs-text (0x80-0xFF) in a value is kept as it came.
      {"HTTP/1.1 200 OK\r\nX: \x80\xFF gr\xC3\xBC\r\n\r\n", "200 1.1 {X: \x80\xFF gr\xC3\xBC} rest="},
      // 9110 5.3: fields stay in order, repeated names too.
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nB: 2\r\nset-cookie: c=3\r\n\r\n",
       "200 1.1 {Set-Cookie: a=1}{B: 2}{set-cookie: c=3} rest="},
      // 9112 5.2: each obs-fold becomes one SP; a fold of blanks alone adds nothing.
      {"HTTP/1.1 200 OK\r\nA: b \r\n  c\r\n\td \r\nE:\r\n f\r\nG: h\r\n \t\r\n\r\n",
       "200 1.1 {A: b c d}{E: f}{G: h} rest="},
      // 9112 2.2: lines starting with whitespace right after the status line are consumed unread.
      {"HTTP/1.1 200 OK\r\n junk: x\r\n\tmore\x01\r\nA: b\r\n\r\n", "200 1.1 {A: b} rest="},
      // 9110 15.2: interim replies are read and dropped, their fields with them.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nA: b\r\n\r\n{}",
       "201 1.1 {A: b} rest={}"},
      // 9110 15.2.2: a 101 is the final head; what follows is another protocol's.
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n\x01\x02",
       "101 1.1 {Upgrade: x} rest=\x01\x02"},
      // Nothing after the last field line yet: the head is not complete.
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "incomplete"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "incomplete"},
      {"HTTP/1.1 200 OK\r", "incomplete"},
  };
  for (const HeadCase& c : cases) expect_read(c.input, c.expected);
}

TEST(HeadReader, RefusesMalformedHeads) {
  const std::string bad = "malformed HTTP response: ";
  const HeadCase cases[] = {
      // 9112 4: exactly one SP between version and code, three digits, then SP or the end.
      {"HTTP/1.1  201 Created\r\n", bad + "bad status line \"HTTP/1.1  201 Created\""},
      {"HTTP/1.1\t201 Created\r\n", bad + "bad status line \"HTTP/1.1\\t201 Created\""},
      {"HTTP/1.1 20 OK\r\n", bad + "bad status line \"HTTP/1.1 20 OK\""},
      {"HTTP/1.1 2010 OK\r\n", bad + "bad status line \"HTTP/1.1 2010 OK\""},
      {"HTTP/1.1 201Created\r\n", bad + "bad status line \"HTTP/1.1 201Created\""},
      {"HTTP/1.1\r\n", bad + "bad status line \"HTTP/1.1\""},
      {"\r\nHTTP/1.1 200 OK\r\n", bad + "bad status line \"\""},
      // 9112 4: status codes run from 100 to 599.
      {"HTTP/1.1 099 Low\r\n", bad + "bad status line \"HTTP/1.1 099 Low\""},
      {"HTTP/1.1 600 High\r\n", bad + "bad status line \"HTTP/1.1 600 High\""},
      // 9112 2.3: the version is case-sensitive, one digit each side of the dot.
      {"http/1.1 200 OK\r\n", bad + "bad status line \"http/1.1 200 OK\""},
      {"HTTP/1.10 200 OK\r\n", bad + "bad status line \"HTTP/1.10 200 OK\""},
      {"HTTP/2 200\r\n", bad + "bad status line \"HTTP/2 200\""},
      // 9112 2.3: only major version 1 is read.
      {"HTTP/2.0 201\r\n", bad + "unsupported HTTP version \"HTTP/2.0\""},
      {"HTTP/0.9\r\n", bad + "unsupported HTTP version \"HTTP/0.9\""},
      // 9112 4: no controls but HTAB in the reason phrase.
      {"HTTP/1.1 200 O\x01K\r\n", bad + "bad status line \"HTTP/1.1 200 O\\x01K\""},
      {"HTTP/1.1 200 OK\x7F\r\n", bad + "bad status line \"HTTP/1.1 200 OK\\u007f\""},
      // 9112 5.1: the name is a token and the colon follows it at once.
      {"HTTP/1.1 200 OK\r\nX Y: z\r\n", bad + "bad header line \"X Y: z\""},
      {"HTTP/1.1 200 OK\r\nX : z\r\n", bad + "bad header line \"X : z\""},
      {"HTTP/1.1 200 OK\r\nX\t: z\r\n", bad + "bad header line \"X\\t: z\""},
      {"HTTP/1.1 200 OK\r\n: z\r\n", bad + "bad header line \": z\""},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n", bad + "bad header line \"No colon\""},
      {"HTTP/1.1 200 OK\r\nCaf\xC3\xA9: z\r\n", bad + "bad header line \"Caf\xC3\xA9: z\""},
      // 9110 5.5: no controls but HTAB in a value, a folded one included.
      {"HTTP/1.1 200 OK\r\nA: b\x01"
       "c\r\n",
       bad + "bad header line \"A: b\\x01c\""},
      {"HTTP/1.1 200 OK\r\nA: b\x7F\r\n", bad + "bad header line \"A: b\\u007f\""},
      {"HTTP/1.1 200 OK\r\nA: b\r\n c\x1B\r\n", bad + "bad header line \" c\\x1b\""},
      // 9112 2.2: a CR only right before LF, wherever in the head (a dropped line too).
      {"HTTP/1.1 200 OK\rA: b\r\n", bad + "bare CR in reply head"},
      {"HTTP/1.1 200 OK\r\nA: b\rc\r\n", bad + "bare CR in reply head"},
      {"HTTP/1.1 200 OK\r\n x\ry\r\n", bad + "bare CR in reply head"},
      {"HTTP/1.1 200 OK\r\nA: b\r\r\n", bad + "bare CR in reply head"},
      // 9110 5.5: no NUL anywhere.
      {"HTTP/1.1 200 OK\r\nA: \0b\r\n"s, bad + "NUL in reply head"},
      {"HTTP/1.1 200 OK\r\n \0\r\n"s, bad + "NUL in reply head"},
      // 9112 4: an interim head's status line is held to the same rules.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2O1 Created\r\n",
       bad + "bad status line \"HTTP/1.1 2O1 Created\""},
  };
  for (const HeadCase& c : cases) expect_read(c.input, c.expected);
}

TEST(HeadReader, QuotesAtMostTheFirst64BytesOfABadLine) {
  const std::string line = "X Y: " + std::string(59, 'v');  // 64 bytes
  expect_read("HTTP/1.1 200 OK\r\n" + line + "\r\n",
              "malformed HTTP response: bad header line \"" + line + "\"");
  expect_read("HTTP/1.1 200 OK\r\n" + line + "w\r\n",
              "malformed HTTP response: bad header line \"" + line + "\"...");
  expect_read("HTTP/1.1 2000 " + std::string(80, 'r') + "\r\n",
              "malformed HTTP response: bad status line \"HTTP/1.1 2000 " + std::string(50, 'r') + "\"...");
}

// A head of exactly `size` bytes: field lines of 1000 bytes, the rest in the status line's reason.
std::string head_of_size(std::size_t size) {
  const std::size_t fields = (size - 17) / 1000;
  std::string head = "HTTP/1.1 200 " + std::string((size - 17) % 1000, 'r') + "\r\n";
  for (std::size_t i = 0; i < fields; ++i) head += "X:" + std::string(996, 'v') + "\r\n";
  return head + "\r\n";
}

TEST(HeadReader, HoldsTheHeadToItsLimits) {
  const std::string too_large =
      "reply header fields too large: more than 262144 bytes in all or 102400 bytes in one line";
  // 9112 2.2 leaves the limits to us: a line of kMaxReplyHeaderLine bytes with its CRLF passes, one byte
  // more fails as soon as it arrives, whether a line end follows or never comes.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string longest = "X: " + std::string(kMaxReplyHeaderLine - 5, 'v') + "\r\n";
  ASSERT_EQ(longest.size(), kMaxReplyHeaderLine);
  EXPECT_EQ(read_head(status + longest + "\r\n", 4096).substr(0, 14), "200 1.1 {X: vv");
  const std::string longer = "X: " + std::string(kMaxReplyHeaderLine - 4, 'v') + "\r\n";
  for (const std::string& input : {status + longer + "\r\n", status + std::string(1 << 20, 'v')}) {
    expect_read(input, too_large);
    HeadReader reader;
    EXPECT_EQ(reader.Feed(input), status.size() + kMaxReplyHeaderLine + 1);
    EXPECT_EQ(reader.Feed("\r\n\r\n"), 0U);
  }
  const std::string long_status = "HTTP/1.1 200 " + std::string(kMaxReplyHeaderLine, 'r');
  EXPECT_EQ(read_head(long_status, long_status.size()), too_large);
  // The whole head, empty line included, holds kMaxReplyHead bytes at most.
  const std::string largest = head_of_size(kMaxReplyHead);
  ASSERT_EQ(largest.size(), kMaxReplyHead);
  const std::string read = read_head(largest + "body", 1000);
  EXPECT_EQ(read.substr(0, 8) + read.substr(read.size() - 9), "200 1.1 rest=body");
  expect_read(head_of_size(kMaxReplyHead + 1), too_large);
  // Interim heads count toward the same limit.
  std::string interims;
  while (interims.size() <= kMaxReplyHead) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(read_head(interims, 1), too_large);
  EXPECT_EQ(read_head(interims, interims.size()), too_large);
}

TEST(HeadReader, TellsWhetherAReplyBegan) {
  HeadReader reader;
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(reader.Feed(""), 0U);
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(reader.Feed("H"), 1U);
  EXPECT_TRUE(reader.started());
  EXPECT_FALSE(reader.done());
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(reader.Feed("TTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"), 26U);
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(reader.Feed("more"), 0U);  // the rest belongs to what follows the head
  EXPECT_EQ(reader.head().status, 204);
}

struct FramingCase {
  std::string_view method;
  int status;
  int minor;
  std::vector<Header> headers;
  std::string
      expected;  // "none", "length <n>", "chunked", "until close", " close" when not reusable; or the error
};

std::string describe(const Result<Framing>& framing) {
  if (!framing.ok()) return framing.error().text();
  std::string out;
  switch (framing->kind) {
    case Framing::Kind::None:
      out = "none";
      break;
    case Framing::Kind::Length:
      out = "length " + std::to_string(framing->length);
      break;
    case Framing::Kind::Chunked:
      out = "chunked";
      break;
    case Framing::Kind::UntilClose:
      out = "until close";
      break;
  }
  return framing->reusable ? out : out + ", close";
}

TEST(Framing, FollowsTheMessageBodyLengthRules) {
  const std::string bad = "malformed HTTP response: bad Content-Length ";
  const Header cl13{"Content-Length", "13"};
  const Header chunked{"Transfer-Encoding", "chunked"};
  const FramingCase cases[] = {
      // 9112 6.3 (1): no body after HEAD, 1xx, 204 or 304, whatever the fields say.
      {"HEAD", 200, 1, {cl13}, "none"},
      {"HEAD", 200, 1, {chunked}, "none"},
      {"GET", 103, 1, {cl13}, "none"},
      {"POST", 204, 1, {cl13}, "none"},
      {"GET", 304, 1, {chunked}, "none"},
      // 9110 15.2.2: after a 101 the connection speaks another protocol.
      {"GET", 101, 1, {}, "none, close"},
      // 9112 6.3 (2): a 2xx to CONNECT turns the connection into a tunnel; other replies have bodies.
      {"CONNECT", 200, 1, {cl13}, "none, close"},
      {"CONNECT", 407, 1, {cl13}, "length 13"},
      // 9112 6.3 (4): chunked as the final coding frames the body, in any letter case, over several fields.
      {"POST", 201, 1, {chunked}, "chunked"},
      {"POST", 201, 1, {{"Transfer-Encoding", "Chunked"}}, "chunked"},
      {"POST", 201, 1, {{"Transfer-Encoding", "gzip, chunked"}}, "chunked"},
      {"POST", 201, 1, {{"Transfer-Encoding", "gzip"}, {"transfer-encoding", "chunked"}}, "chunked"},
      {"POST", 201, 1, {{"Transfer-Encoding", " , gzip ,,\tchunked ,"}}, "chunked"},
      // 9112 6.3 (4): otherwise the body runs until the connection closes.
      {"POST", 201, 1, {{"Transfer-Encoding", "chunked, identity"}}, "until close, close"},
      {"POST", 201, 1, {{"Transfer-Encoding", "gzip"}}, "until close, close"},
      {"POST", 201, 1, {{"Transfer-Encoding", "chunked, chunked"}}, "until close, close"},
      {"POST", 201, 1, {chunked, chunked}, "until close, close"},
      {"POST", 201, 1, {{"Transfer-Encoding", "chunked;x=1"}}, "until close, close"},
      {"POST", 201, 1, {{"Transfer-Encoding", ""}}, "until close, close"},
      // 9112 6.3 (3): Transfer-Encoding wins over Content-Length, and the connection closes after.
      {"POST", 201, 1, {cl13, chunked}, "chunked, close"},
      {"POST", 201, 1, {chunked, {"Content-Length", "x"}}, "chunked, close"},
      // 9112 6.1: codings in an HTTP/1.0 reply mean faulty framing.
      {"POST", 201, 0, {chunked}, "until close, close"},
      {"POST", 201, 0, {chunked, cl13}, "until close, close"},
      // 9112 6.3 (6): Content-Length, one value or a list of equal ones, over several fields.
      {"POST", 201, 1, {cl13}, "length 13"},
      {"POST", 201, 0, {cl13}, "length 13"},
      {"POST", 201, 1, {{"Content-Length", "0"}}, "length 0"},
      {"POST", 201, 1, {{"Content-Length", "13, 13"}}, "length 13"},
      {"POST", 201, 1, {cl13, {"content-length", "013"}}, "length 13"},
      {"POST", 201, 1, {{"Content-Length", ",13,,"}, {"Content-Length", ""}}, "length 13"},
      {"POST", 201, 1, {{"Content-Length", "9223372036854775807"}}, "length 9223372036854775807"},
      // 9112 6.3 (5): differing values or anything but digits is an error.
      {"POST", 201, 1, {{"Content-Length", "13, 5"}}, bad + "\"13, 5\""},
      {"POST", 201, 1, {cl13, {"Content-Length", "5"}}, bad + "\"13, 5\""},
      {"POST", 201, 1, {{"Content-Length", ""}, {"Content-Length", "x"}}, bad + "\", x\""},
      {"POST", 201, 1, {{"Content-Length", "+13"}}, bad + "\"+13\""},
      {"POST", 201, 1, {{"Content-Length", "-1"}}, bad + "\"-1\""},
      {"POST", 201, 1, {{"Content-Length", "5x"}}, bad + "\"5x\""},
      {"POST", 201, 1, {{"Content-Length", "5 8"}}, bad + "\"5 8\""},
      {"POST", 201, 1, {{"Content-Length", "4 2"}}, bad + "\"4 2\""},
      {"POST", 201, 1, {{"Content-Length", "0xd"}}, bad + "\"0xd\""},
      {"POST", 201, 1, {{"Content-Length", "1e3"}}, bad + "\"1e3\""},
      {"POST", 201, 1, {{"Content-Length", "9223372036854775808"}}, bad + "\"9223372036854775808\""},
      {"POST", 201, 1, {{"Content-Length", "18446744073709551629"}}, bad + "\"18446744073709551629\""},
      {"POST",
       201,
       1,
       {{"Content-Length", std::string(70, '1')}},
       bad + "\"" + std::string(64, '1') + "\"..."},
      // 9112 6.3 (8): without a length, or with only empty ones, the body runs until the close.
      {"POST", 201, 1, {}, "until close, close"},
      {"POST", 201, 1, {{"Content-Length", ""}}, "until close, close"},
      {"POST", 201, 1, {{"Content-Length", " , ,"}, {"Content-Length", ""}}, "until close, close"},
  };
  for (const FramingCase& c : cases) {
    const ReplyHead head{.status = c.status, .minor = c.minor, .headers = c.headers};
    EXPECT_EQ(describe(FramingOf(c.method, head)), c.expected)
        << c.method << " " << c.status << " 1." << c.minor << " " << testing::PrintToString(c.headers.size());
  }
}

TEST(Framing, KeepsAliveOnlyHttp11WithoutClose) {
  struct Case {
    int minor;
    std::vector<Header> headers;
    bool keeps;
  };
  const Case cases[] = {
      // 9112 9.3: HTTP/1.1 keeps the connection unless a Connection field says "close".
      {1, {}, true},
      {1, {{"Connection", "keep-alive"}}, true},
      {1, {{"Connection", "close"}}, false},
      {1, {{"connection", " Close "}}, false},
      {1, {{"Connection", "keep-alive, close"}}, false},
      {1, {{"Connection", "keep-alive"}, {"Connection", "upgrade,close"}}, false},
      {1, {{"Connection", "closed"}}, true},
      {1, {{"Connection", "\"close\""}}, true},
      {1, {{"Proxy-Connection", "close"}}, true},
      // 9110 2.5: a later minor version is read as 1.1.
      {5, {}, true},
      // 9112 9.3: HTTP/1.0 closes (its keep-alive is not used).
      {0, {}, false},
      {0, {{"Connection", "keep-alive"}}, false},
  };
  for (const Case& c : cases) {
    const ReplyHead head{.status = 200, .minor = c.minor, .headers = c.headers};
    EXPECT_EQ(KeepsAlive(head), c.keeps)
        << "1." << c.minor << " " << (c.headers.empty() ? "" : c.headers.back().value);
  }
}

}  // namespace
}  // namespace tarmesh::http
