// The HTTP rules as pure functions: header checks, the redirect table, the composed header lines,
// what stays with the first host, Referer and the failure texts. On the wire they are http_test.cpp's.
#include "http/rules.h"

#include <gtest/gtest.h>

#include "http/failure.h"

namespace tarmesh::http {
namespace {

// A text that does not parse fails the test through EXPECT, because ASSERT compiles only in
// functions returning void; an empty URL then takes its place and the remaining cases still run.
url::URL MustParse(std::string_view text) {
  auto parsed = url::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : url::URL{};
}

// CheckHeader judges the name first and looks at the value only when the name passes. Bytes from
// 0x80 up are refused in a name but pass in a value, which is why "Caf\xC3\xA9" fails and
// "gr\xC3\xBC\xC3\x9F" does not.
TEST(HttpRules, CheckHeaderRefusesControlCharactersAndBadNames) {
  struct Case {
    Header header;
    std::string error;  // empty: accepted
  };
  // The NUL case gives its length of 3, as a plain literal would end at the NUL and leave an
  // accepted "a". Errors show the name's control characters escaped, but its bytes beyond ASCII as
  // they are.
  const Case cases[] = {
      {{"Authorization", "Token abc"}, ""},
      {{"X-Tab", "a\tb"}, ""},
      {{"X-Empty", ""}, ""},
      {{"X-Utf8", "gr\xC3\xBC\xC3\x9F"}, ""},
      {{"X-Bytes", "\x80\xFF"}, ""},
      {{"!#$%&'*+-.^_`|~09az", "v"}, ""},
      {{"Authorization", "Token abc\r"}, "invalid header field value for \"Authorization\""},
      {{"X-Lf", "a\nInjected: yes"}, "invalid header field value for \"X-Lf\""},
      {{"X-Nul", std::string("a\0b", 3)}, "invalid header field value for \"X-Nul\""},
      {{"X-Del", "a\x7F"}, "invalid header field value for \"X-Del\""},
      {{"X-Esc", "\x1B[0m"}, "invalid header field value for \"X-Esc\""},
      {{"", "v"}, "invalid header field name \"\""},
      {{"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
      {{"X:Y", "v"}, "invalid header field name \"X:Y\""},
      {{"X\r\nY", "v"}, "invalid header field name \"X\\r\\nY\""},
      {{"Caf\xC3\xA9", "v"}, "invalid header field name \"Caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    const Status status = rules::CheckHeader(c.header);
    // An accepted header counts as an empty text, so error() is read only from a status that
    // failed.
    EXPECT_EQ(status.ok() ? "" : status.error().text(), c.error) << c.header.name;
  }
}

// Only spaces and tabs at the ends go: "\t a b \t" loses two characters on either side and keeps
// the space between a and b. A trailing CR stays, so trimming hides no control character that
// CheckHeader refuses.
TEST(HttpRules, TrimValueRemovesBlanksAndTabsAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc"}, {"  abc", "abc"}, {"abc \t", "abc"}, {"\t a b \t", "a b"},       {"", ""},
      {" \t ", ""},   {"a\tb", "a\tb"}, {"a\r", "a\r"},    {"\xC2\xA0x", "\xC2\xA0x"},  // a no-break space is
                                                                                        // no blank
  };
  for (const auto& [value, trimmed] : cases) EXPECT_EQ(rules::TrimValue(value), trimmed) << value;
}

// MethodWord raises the first character and lowers the others, whatever separates them, so
// "M-SEARCH" becomes "M-search". Quoting turns the newline in the last URL into \n, which keeps
// the error on one line.
TEST(HttpRules, SendErrorNamesMethodUrlAndCause) {
  struct Case {
    std::string_view method;
    std::string_view url;
    std::string_view cause;
    std::string text;
  };
  const Case cases[] = {
      {"POST", "http://h/zel/tarMesh/login", "stopped after 10 redirects",
       "Post \"http://h/zel/tarMesh/login\": stopped after 10 redirects"},
      {"post", "http://h/", "x", "Post \"http://h/\": x"},
      {"GET", "http://h/", "x", "Get \"http://h/\": x"},
      {"M-SEARCH", "http://h/", "x", "M-search \"http://h/\": x"},
      {"POST", "http://h/\"q\"\n", "x", "Post \"http://h/\\\"q\\\"\\n\": x"},
  };
  for (const Case& c : cases) EXPECT_EQ(rules::SendError(c.method, c.url, c.cause).text(), c.text);
}

// 301, 302 and 303 turn methods other than GET and HEAD into a GET without a body, while 307 and
// 308 repeat the method and body. The rows for 300, 304 to 306 and 309 show that a 3xx status
// alone is not enough to be followed.
TEST(HttpRules, RedirectForFollowsTheStatusTable) {
  struct Case {
    int status;
    std::string_view method;
    bool followed;
    std::string next_method;
    bool keep_body;
  };
  const Case cases[] = {
      {301, "POST", true, "GET", false}, {302, "POST", true, "GET", false},
      {303, "POST", true, "GET", false}, {303, "PUT", true, "GET", false},
      {302, "GET", true, "GET", false},  {301, "HEAD", true, "HEAD", false},
      {307, "POST", true, "POST", true}, {308, "POST", true, "POST", true},
      {308, "PUT", true, "PUT", true},   {307, "GET", true, "GET", true},
      {300, "POST", false, "", false},   {304, "POST", false, "", false},
      {305, "POST", false, "", false},   {306, "POST", false, "", false},
      {200, "POST", false, "", false},   {201, "POST", false, "", false},
      {404, "POST", false, "", false},   {309, "POST", false, "", false},
  };
  for (const Case& c : cases) {
    const auto redirect = rules::RedirectFor(c.status, c.method);
    ASSERT_EQ(redirect.has_value(), c.followed) << c.status << " " << c.method;
    // A status that is not followed yields an empty optional, which must not be dereferenced
    // below.
    if (!redirect) continue;
    EXPECT_EQ(redirect->method, c.next_method) << c.status << " " << c.method;
    EXPECT_EQ(redirect->keep_body, c.keep_body) << c.status << " " << c.method;
  }
}

// Whole vectors are compared, so order counts: the caller's lines, Authorization from the URL,
// Referer, Accept-Encoding, one Cookie line, then the removals.
TEST(HttpRules, ComposeHeadersListsTheLinesOfOneHop) {
  using Lines = std::vector<std::string>;
  // The ending for a caller without a Content-Type. The row that sets one writes its lines out in
  // full, since ComposeHeaders then leaves "Content-Type:" out.
  const Lines removals = {"Content-Type:", "Accept:", "Expect:"};
  const auto with = [](Lines first, const Lines& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // Must outlive the cases, which keep only its address. "vosk:pa ss" is ten bytes, three groups
  // of three and one left over, hence the 16 characters ending in "==" expected below.
  const url::Userinfo user{.username = "vosk", .password = "pa ss", .has_password = true};
  // A hop that is the first (or a redirected one), still on the first host (or
  // not), with the URL's user, Referer and stored cookies given.
  const auto first = [](const url::Userinfo* from_url = nullptr, std::string stored = "") {
    return rules::HopHeaders{.redirected = false,
                             .carry_sensitive = true,
                             .user = from_url,
                             .referer = "",
                             .stored_cookies = std::move(stored)};
  };
  const auto redirected = [](bool same_host, std::string referer, std::string stored = "") {
    // carry_sensitive filters only the caller's headers, so stored cookies still go to another
    // host: in the row with "here=1", the caller's a=1 is dropped and here=1 is sent.
    return rules::HopHeaders{.redirected = true,
                             .carry_sensitive = same_host,
                             .user = nullptr,
                             .referer = std::move(referer),
                             .stored_cookies = std::move(stored)};
  };
  struct Case {
    std::vector<Header> headers;
    rules::HopHeaders hop;
    Lines lines;
  };
  // "  " trims to nothing and becomes "X-Empty;". The two Cookie headers join as "a=1; b=2" before
  // "session=s1" is put in front. A Range header goes out itself and also keeps Accept-Encoding
  // away.
  const Case cases[] = {
      // Nothing of the caller's: gzip asked for, libcurl's own additions removed.
      {{}, first(), with({"Accept-Encoding: gzip"}, removals)},
      // Values go trimmed; an empty one in libcurl's form; the caller's Content-Type stays.
      {{{"Content-Type", "application/json"}, {"X-Pad", " \tv\t "}, {"X-Empty", "  "}},
       first(),
       {"Content-Type: application/json", "X-Pad: v", "X-Empty;", "Accept-Encoding: gzip",
        "Accept:", "Expect:"}},
      // What the transport writes itself is left out.
      {{{"Host", "elsewhere"}, {"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "X"}},
       first(),
       with({"Accept-Encoding: gzip"}, removals)},
      // Accept-Encoding or Range of the caller's: no gzip.
      {{{"Range", "bytes=0-1"}}, first(), with({"Range: bytes=0-1"}, removals)},
      {{{"Accept-Encoding", "br"}}, first(), with({"Accept-Encoding: br"}, removals)},
      // The store's cookies, then the caller's, in one line.
      {{{"Cookie", "a=1"}, {"Cookie", "b=2"}},
       first(nullptr, "session=s1"),
       with({"Accept-Encoding: gzip", "Cookie: session=s1; a=1; b=2"}, removals)},
      {{}, first(nullptr, "session=s1"), with({"Accept-Encoding: gzip", "Cookie: session=s1"}, removals)},
      // Basic credentials from the URL, unless the caller set Authorization.
      {{}, first(&user), with({"Authorization: Basic dm9zazpwYSBzcw==", "Accept-Encoding: gzip"}, removals)},
      {{{"Authorization", "Token t"}},
       first(&user),
       with({"Authorization: Token t", "Accept-Encoding: gzip"}, removals)},
      // Off the first host: no credentials and no cookies of the caller's.
      {{{"Authorization", "Token t"}, {"Cookie", "a=1"}, {"X-Keep", "k"}},
       redirected(false, "", "here=1"),
       with({"X-Keep: k", "Accept-Encoding: gzip", "Cookie: here=1"}, removals)},
      // A redirected hop carries its own Referer, or none.
      {{{"Referer", "http://caller/"}},
       redirected(true, "http://h/prev"),
       with({"Referer: http://h/prev", "Accept-Encoding: gzip"}, removals)},
      {{{"Referer", "http://caller/"}}, redirected(true, ""), with({"Accept-Encoding: gzip"}, removals)},
      {{{"Referer", "http://caller/"}},
       first(),
       with({"Referer: http://caller/", "Accept-Encoding: gzip"}, removals)},
  };
  for (const Case& c : cases) {
    // An empty list is tested for first, since headers[0] would be undefined on it.
    EXPECT_EQ(rules::ComposeHeaders(c.headers, c.hop), c.lines)
        << (c.headers.empty() ? "" : c.headers[0].name);
  }
}

// IsChunked cuts each value at its commas, trims the pieces and compares them whole. In " gzip
// ,\tchunked " the comma is at index 6: " gzip " is tried, seven characters are removed, and
// "\tchunked " matches. A header without a match does not end the search, as the row with two
// headers needs.
TEST(HttpRules, IsChunkedReadsEveryTransferEncodingHeader) {
  struct Case {
    std::vector<Header> headers;
    bool chunked;
  };
  const Case cases[] = {
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"transfer-encoding", "Chunked"}}, true},
      {{{"Transfer-Encoding", "gzip, chunked"}}, true},
      {{{"Transfer-Encoding", " gzip ,\tchunked "}}, true},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, true},
      {{{"Transfer-Encoding", "gzip"}}, false},
      {{{"Transfer-Encoding", "chunkedx"}}, false},
      {{{"X-Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(rules::IsChunked(c.headers), c.chunked) << c.headers.front().value;
}

// Names are compared whole, so "Set-Cookie" and "X-Cookie", which merely contain a covered name,
// are not sensitive.
TEST(HttpRules, IsSensitiveCoversCredentialsAndCallerCookies) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Authorization", true},    {"authorization", true}, {"WWW-Authenticate", true},
      {"Www-Authenticate", true}, {"Cookie", true},        {"COOKIE2", true},
      {"Content-Type", false},    {"Set-Cookie", false},   {"X-Cookie", false},
      {"Referer", false},
  };
  for (const auto& [name, sensitive] : cases) EXPECT_EQ(rules::IsSensitive(name), sensitive) << name;
}

// A longer host matches only with a dot right before the suffix. For "api.example.com" (15
// characters) against "example.com" (11) that index is 15 - 11 - 1 = 3, a dot; for
// "badexample.com" (14) it is 2, a "d", so it is refused.
TEST(HttpRules, IsDomainOrSubdomainMatchesTheHostAndItsSubdomainsOnly) {
  struct Case {
    std::string_view host;
    std::string_view initial;
    bool same;
  };
  // "fe80::1%25.example.com" would pass the suffix test, so the check for a colon or percent sign
  // must come before it.
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"api.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"api.localhost", "localhost", true},
      {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"example.com.evil", "example.com", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.127.0.0.1", "127.0.0.1", true},  // no IPv4 address, so only a name that ends the same
      {"::1", "::1", true},
      {"fe80::1%25.example.com", "example.com", false},
      {"x.example.com", "", false},
      {"", "example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::IsDomainOrSubdomain(c.host, c.initial), c.same) << c.host << " from " << c.initial;
  }
}

// The https to http check comes first and yields an empty Referer. In the other directions port,
// path and query stay, as ":8042" and "?x=1" do in the first row, while "user:secret@" and "#frag"
// go in the second.
TEST(HttpRules, RefererForDropsUserinfoAndFragmentAndNeverGoesFromHttpsToHttp) {
  struct Case {
    std::string_view previous;
    std::string_view next;
    std::string referer;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8042/zel/a?x=1", "http://127.0.0.1:8042/b", "http://127.0.0.1:8042/zel/a?x=1"},
      {"http://user:secret@h:1/a#frag", "http://h:1/b", "http://h:1/a"},
      {"http://user@h/a", "http://other/b", "http://h/a"},
      {"https://h/a", "https://other/b", "https://h/a"},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"https://h/a", "http://h/b", ""},
      {"https://user:pw@h/a", "http://h/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::RefererFor(MustParse(c.previous), MustParse(c.next)), c.referer) << c.previous;
  }
}

// The colon is written even without a password, so "vosk" encodes as "vosk:". Padding follows the
// bytes left over: "ab:c" has four, one over, giving "=="; "ab:cd" has five, two over, giving "=".
// In the last row the leftover 0xFF gives index 63, "/", then 48, "w".
TEST(HttpRules, BasicAuthorizationEncodesUserColonPassword) {
  struct Case {
    url::Userinfo user;
    std::string value;
  };
  const Case cases[] = {
      {{"Aladdin", "open sesame", true}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {{"vosk", "", false}, "Basic dm9zazo="},
      {{"", "", false}, "Basic Og=="},
      {{"ab", "c", true}, "Basic YWI6Yw=="},
      {{"ab", "cd", true}, "Basic YWI6Y2Q="},
      {{"\xC3\xA9", "\xFF", true}, "Basic w6k6/w=="},
  };
  for (const Case& c : cases) EXPECT_EQ(rules::BasicAuthorization(c.user), c.value) << c.user.username;
}

TEST(HttpRules, DescribeFailureWordsEachKindOfFailure) {
  using failure::Phase;
  struct Case {
    // The rows fill this by position: libcurl's code, the phase, an errno value or 0, libcurl's
    // error text, the host and the port.
    failure::Facts facts;
    std::string cause;
  };
  // The same timeout code reads differently by phase. An errno value supplies the reason for a
  // failed connect, read or write; without one, the connect row reads "connection failed". An IPv6
  // host takes brackets before its port, and prefixes such as "SSL certificate problem: " are
  // dropped from libcurl's text.
  const Case cases[] = {
      {{CURLE_COULDNT_CONNECT, Phase::AwaitingHeaders, ECONNREFUSED,
        "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", "127.0.0.1", "1"},
       "connect 127.0.0.1:1: connection refused"},
      {{CURLE_COULDNT_CONNECT, Phase::AwaitingHeaders, 0, "", "::1", "80"},
       "connect [::1]:80: connection failed"},
      {{CURLE_COULDNT_RESOLVE_HOST, Phase::AwaitingHeaders, 0, "Could not resolve host: nosuch.invalid",
        "nosuch.invalid", "80"},
       "lookup nosuch.invalid: no such host"},
      {{CURLE_OPERATION_TIMEDOUT, Phase::AwaitingHeaders, 0, "Operation timed out after 15000 milliseconds",
        "h", "80"},
       "deadline exceeded (client time limit exceeded while awaiting headers)"},
      {{CURLE_OPERATION_TIMEDOUT, Phase::ReadingBody, 0, "", "h", "80"},
       "deadline exceeded (client time limit or cancellation while reading body)"},
      {{CURLE_PEER_FAILED_VERIFICATION, Phase::AwaitingHeaders, 0,
        "SSL certificate problem: self-signed certificate", "localhost", "443"},
       "TLS handshake: certificate verify failed: self-signed certificate"},
      {{CURLE_PEER_FAILED_VERIFICATION, Phase::AwaitingHeaders, 0,
        "SSL: no alternative certificate subject name matches target host name 'localhost'", "localhost",
        "443"},
       "TLS handshake: certificate verify failed: no alternative certificate subject name matches target "
       "host "
       "name 'localhost'"},
      {{CURLE_SSL_CONNECT_ERROR, Phase::AwaitingHeaders, 0,
        "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number", "h", "443"},
       "TLS handshake failed: error:0A00010B:SSL routines::wrong version number"},
      {{CURLE_RECV_ERROR, Phase::ReadingBody, ECONNRESET, "Recv failure: Connection reset by peer", "h",
        "80"},
       "read h:80: connection reset by peer"},
      {{CURLE_SEND_ERROR, Phase::AwaitingHeaders, EPIPE, "", "h", "80"}, "write h:80: broken pipe"},
      {{CURLE_GOT_NOTHING, Phase::AwaitingHeaders, 0, "Empty reply from server", "h", "80"},
       "server closed the connection without replying"},
      {{CURLE_PARTIAL_FILE, Phase::ReadingBody, 0, "transfer closed with 7 bytes remaining to read", "h",
        "80"},
       "unexpected EOF"},
      {{CURLE_WEIRD_SERVER_REPLY, Phase::AwaitingHeaders, 0, "Invalid Content-Length: value", "h", "80"},
       "malformed HTTP response: Invalid Content-Length: value"},
      {{CURLE_UNSUPPORTED_PROTOCOL, Phase::AwaitingHeaders, 0, "Received HTTP/0.9 when not allowed", "h",
        "80"},
       "malformed HTTP response: Received HTTP/0.9 when not allowed"},
      {{CURLE_BAD_CONTENT_ENCODING, Phase::ReadingBody, 0, "Error while processing content unencoding", "h",
        "80"},
       "undecodable reply body: Error while processing content unencoding"},
      {{CURLE_TOO_MANY_REDIRECTS, Phase::AwaitingHeaders, 0, "", "h", "80"},
       "number of redirects hit maximum amount"},
      {{CURLE_URL_MALFORMAT, Phase::AwaitingHeaders, 0, "Bad hostname", "h", "80"},
       "URL using bad/illegal format or missing URL: Bad hostname"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure::Describe(c.facts), c.cause) << c.facts.code;
}

}  // namespace
}  // namespace tarmesh::http
