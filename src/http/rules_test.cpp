// The HTTP rules as pure functions: header checks, the redirect table, the composed header lines,
// what stays with the first host and the Referer. On the wire they are http_test.cpp's.
#include "http/rules.h"

#include <gtest/gtest.h>

namespace tarmesh::http {
namespace {

// Uses EXPECT because ASSERT can only stand in a function returning void. A text that does not
// parse marks the test as failed and goes on with an empty URL.
url::URL must_parse(std::string_view text) {
  auto parsed = url::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : url::URL{};
}

// Each refused row has one thing wrong, in the name or in the value, and the whole error text is
// compared, so the quoting of odd names is held fixed too.
TEST(HttpRules, CheckHeaderRefusesControlCharactersAndBadNames) {
  struct Case {
    Header header;
    std::string error;  // empty: accepted
  };
  // Bytes from 0x80 up pass in a value but not in a name, which the X-Utf8 and Caf rows show side
  // by side. The X-Nul value is built with an explicit length, since a plain literal would end at
  // its NUL and leave just "a". In the row with a line break in the name, the error must show it
  // escaped, as \r\n in visible characters.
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
    // An accepted header counts as an empty text, so one comparison serves both outcomes.
    EXPECT_EQ(status.ok() ? "" : status.error().text(), c.error) << c.header.name;
  }
}

TEST(HttpRules, TrimValueRemovesBlanksAndTabsAtBothEnds) {
  // Inner tabs stay, as trimming works from the ends only. A trailing carriage return stays as
  // well: it is neither blank nor tab, and CheckHeader is what refuses it. The no-break space is
  // two bytes in UTF-8, and neither equals a blank.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc"}, {"  abc", "abc"}, {"abc \t", "abc"}, {"\t a b \t", "a b"},       {"", ""},
      {" \t ", ""},   {"a\tb", "a\tb"}, {"a\r", "a\r"},    {"\xC2\xA0x", "\xC2\xA0x"},  // a no-break space is
                                                                                        // no blank
  };
  for (const auto& [value, trimmed] : cases) EXPECT_EQ(rules::TrimValue(value), trimmed) << value;
}

TEST(HttpRules, SendErrorNamesMethodUrlAndCause) {
  struct Case {
    std::string_view method;
    std::string_view url;
    std::string_view cause;
    std::string text;
  };
  // The method's spelling is evened out, so POST and post give the same text, and a character that
  // is no letter passes unchanged. The last row has quotes and a line break in the URL, which must
  // come out escaped to keep the error on one line.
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

TEST(HttpRules, RedirectForFollowsTheStatusTable) {
  struct Case {
    int status;
    std::string_view method;
    // When false, the two fields after it are not looked at.
    bool followed;
    std::string next_method;
    bool keep_body;
  };
  // Statuses 301 to 303 turn POST and PUT into GET but leave HEAD as it is, always without the
  // body. 307 and 308 keep both method and body, even for GET. The unfollowed rows include the
  // neighbours of the followed ranges, 300, 304, 306 and 309, so a range test in place of the
  // listed statuses would show up.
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
    // ASSERT ends the test at the first wrong row; the checks below need to know whether there is
    // a redirect at all.
    ASSERT_EQ(redirect.has_value(), c.followed) << c.status << " " << c.method;
    // Reading an empty optional through -> would be undefined behaviour.
    if (!redirect) continue;
    EXPECT_EQ(redirect->method, c.next_method) << c.status << " " << c.method;
    EXPECT_EQ(redirect->keep_body, c.keep_body) << c.status << " " << c.method;
  }
}

// Lines are compared as whole vectors, so their order counts as much as their text.
TEST(HttpRules, ComposeHeadersListsTheLinesOfOneHop) {
  using Lines = std::vector<std::string>;
  // "vosk:pa ss" is 10 bytes, three full groups and one byte over, so its Base64 form ends in
  // "==".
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
  // same_host goes straight into carry_sensitive; no host names are compared here, as that is the
  // work of IsDomainOrSubdomain.
  const auto redirected = [](bool same_host, std::string referer, std::string stored = "") {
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
  // Caller headers keep their given order, with the added lines after them. Cookies are the
  // exception: they are gathered up and written last, so a=1 and b=2 come after Accept-Encoding. A
  // value trimmed to nothing leaves "X-Empty:" with no blank after the colon. In the row off the
  // first host, here=1 still goes out because it comes from the store and not from the caller.
  const Case cases[] = {
      // Nothing of the caller's: gzip asked for.
      {{}, first(), Lines{"Accept-Encoding: gzip"}},
      // Values go trimmed; the caller's Content-Type stays.
      {{{"Content-Type", "application/json"}, {"X-Pad", " \tv\t "}, {"X-Empty", "  "}},
       first(),
       {"Content-Type: application/json", "X-Pad: v", "X-Empty:", "Accept-Encoding: gzip"}},
      // What the transport writes itself is left out.
      {{{"Host", "elsewhere"}, {"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "X"}},
       first(),
       Lines{"Accept-Encoding: gzip"}},
      // Accept-Encoding or Range of the caller's: no gzip.
      {{{"Range", "bytes=0-1"}}, first(), Lines{"Range: bytes=0-1"}},
      {{{"Accept-Encoding", "br"}}, first(), Lines{"Accept-Encoding: br"}},
      // The store's cookies, then the caller's, in one line.
      {{{"Cookie", "a=1"}, {"Cookie", "b=2"}},
       first(nullptr, "session=s1"),
       Lines{"Accept-Encoding: gzip", "Cookie: session=s1; a=1; b=2"}},
      {{}, first(nullptr, "session=s1"), Lines{"Accept-Encoding: gzip", "Cookie: session=s1"}},
      // Basic credentials from the URL, unless the caller set Authorization.
      {{}, first(&user), Lines{"Authorization: Basic dm9zazpwYSBzcw==", "Accept-Encoding: gzip"}},
      {{{"Authorization", "Token t"}},
       first(&user),
       Lines{"Authorization: Token t", "Accept-Encoding: gzip"}},
      // Off the first host: no credentials and no cookies of the caller's.
      {{{"Authorization", "Token t"}, {"Cookie", "a=1"}, {"X-Keep", "k"}},
       redirected(false, "", "here=1"),
       Lines{"X-Keep: k", "Accept-Encoding: gzip", "Cookie: here=1"}},
      // A redirected hop carries its own Referer, or none.
      {{{"Referer", "http://caller/"}},
       redirected(true, "http://h/prev"),
       Lines{"Referer: http://h/prev", "Accept-Encoding: gzip"}},
      {{{"Referer", "http://caller/"}}, redirected(true, ""), Lines{"Accept-Encoding: gzip"}},
      {{{"Referer", "http://caller/"}}, first(), Lines{"Referer: http://caller/", "Accept-Encoding: gzip"}},
  };
  for (const Case& c : cases) {
    // The first header's name marks the failing row; rows without headers need the guard, as
    // headers[0] would not exist.
    EXPECT_EQ(rules::ComposeHeaders(c.headers, c.hop), c.lines)
        << (c.headers.empty() ? "" : c.headers[0].name);
  }
}

TEST(HttpRules, IsSensitiveCoversCredentialsAndCallerCookies) {
  // Names must match as a whole: Set-Cookie and X-Cookie contain "Cookie" and are still not
  // sensitive. The mixed spellings check that letter case is ignored.
  const std::pair<std::string_view, bool> cases[] = {
      {"Authorization", true},    {"authorization", true}, {"WWW-Authenticate", true},
      {"Www-Authenticate", true}, {"Cookie", true},        {"COOKIE2", true},
      {"Content-Type", false},    {"Set-Cookie", false},   {"X-Cookie", false},
      {"Referer", false},
  };
  for (const auto& [name, sensitive] : cases) EXPECT_EQ(rules::IsSensitive(name), sensitive) << name;
}

TEST(HttpRules, IsDomainOrSubdomainMatchesTheHostAndItsSubdomainsOnly) {
  struct Case {
    std::string_view host;
    std::string_view initial;
    bool same;
  };
  // badexample.com has the right ending but no dot before it. example.com.evil only begins with
  // the initial host, and the match is made at the end. The relation runs one way: example.com is
  // no subdomain of api.example.com. The fe80 row does end in .example.com and is refused for its
  // colons alone. An empty initial host matches no name, and an empty host is too short to hold a
  // suffix.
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

TEST(HttpRules, RefererForDropsUserinfoAndFragmentAndNeverGoesFromHttpsToHttp) {
  struct Case {
    std::string_view previous;
    std::string_view next;
    std::string referer;
  };
  // Port and query stay in the Referer; only user information and fragment go. Another host makes
  // no difference, and neither does a step up from http to https. From https to http the result is
  // empty even on the same host.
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
    EXPECT_EQ(rules::RefererFor(must_parse(c.previous), must_parse(c.next)), c.referer) << c.previous;
  }
}

TEST(HttpRules, BasicAuthorizationEncodesUserColonPassword) {
  struct Case {
    url::Userinfo user;
    std::string value;
  };
  // The pairs differ in length to reach both paddings: "ab:c" has 4 bytes, one over, and ends in
  // "==", while "ab:cd" has 5, two over, and ends in "=". An empty user with an empty password
  // still encodes the lone colon, as "Og==". The last row uses bytes above 0x7F, where signed
  // widening would go wrong: 0xFF alone gives the indexes 63 and 48, so "/w==".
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

}  // namespace
}  // namespace tarmesh::http
