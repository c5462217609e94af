// Set-Cookie lines, cookie dates and the jar's matching, without a connection. Cookies carried from
// reply to request are http_test.cpp's, and end to end tests/test_transport.py's and tests/test_run.py's.
#include "http/cookies.h"

#include <gtest/gtest.h>

namespace tarmesh::http::cookies {
namespace {

// Covers the rules for the first pair: blanks are trimmed around name and value, quotes are kept
// as part of the value, and a later attribute such as "a=b" never steps in for a nameless first
// pair. The case with a NUL gives its length, as a plain literal would end at the NUL and be read
// as a valid "a=".
TEST(SetCookie, FirstPairMustHaveANameAndAnEqualsSign) {
  const struct {
    std::string_view header;
    std::optional<std::pair<std::string, std::string>> cookie;
  } cases[] = {
      {"session=abc", {{"session", "abc"}}},
      {" session = abc ; Path=/", {{"session", "abc"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"empty=", {{"empty", ""}}},
      {"q=\"quoted\"", {{"q", "\"quoted\""}}},
      {"=", std::nullopt},
      {"=; Path=/", std::nullopt},
      {" =value", std::nullopt},
      {"nameless", std::nullopt},
      {"nameless; a=b", std::nullopt},
      {"", std::nullopt},
      {"; Path=/", std::nullopt},
      {"a=b\rInjected: yes", std::nullopt},
      {"a=b\x7F", std::nullopt},
      {std::string_view("a=\0", 3), std::nullopt},
      {"a=b\tc", {{"a", "b\tc"}}},
      {"a=b; Path=/\r", {{"a", "b"}}},  // only the pair goes out again
  };
  for (const auto& c : cases) {
    const auto parsed = ParseSetCookie(c.header);
    // Stops the test on a mismatch, so both optionals hold a value when they are dereferenced
    // below.
    ASSERT_EQ(parsed.has_value(), c.cookie.has_value()) << c.header;
    if (parsed) {
      EXPECT_EQ(std::make_pair(parsed->name, parsed->value), *c.cookie) << c.header;
    }
  }
}

// Attribute names match in any case, the domain is lowered and loses its dot, and neither the
// unknown SameSite nor the unreadable date spoils the rest.
TEST(SetCookie, ReadsTheAttributesAndSkipsMalformedOnes) {
  const auto cookie = ParseSetCookie(
      "s=1; path=/zel; DOMAIN=.Example.COM; max-age=60; secure; HttpOnly; SameSite=Lax; Expires=bogus");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->path, "/zel");
  EXPECT_EQ(cookie->domain, "example.com");
  EXPECT_EQ(cookie->max_age, 60);
  EXPECT_FALSE(cookie->expires);
  EXPECT_TRUE(cookie->secure);
  EXPECT_TRUE(cookie->http_only);

  const auto odd = ParseSetCookie(
      "s=1; Path=relative; Max-Age=1x; Max-Age=-5; Domain=; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->path);      // not beginning with "/": the default path applies
  EXPECT_EQ(odd->max_age, -5);  // the malformed one is skipped, the later one counts
  EXPECT_FALSE(odd->domain);
  // Expires is kept beside Max-Age; the choice between them is made in Jar::Store.
  EXPECT_EQ(odd->expires, 784111777);
}

// The first four valid forms name the same moment: 9075 days of 86400 seconds plus 31777 seconds
// for 08:49:37. The rejected ones each break one rule: a day beyond its month, hour 24, a year
// before 1601, or a missing time or month.
TEST(CookieDate, ParsesTheFormsInUse) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"6 nov 1994 8:49:37", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 29 Feb 2012 23:59:59 GMT", 1330559999},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thu, 01 Jan 69 00:00:00 GMT", 3124224000},  // two-digit years below 70 are 20xx
      {"Sun, 31 Feb 2012 00:00:00 GMT", std::nullopt},
      {"Sun, 29 Feb 2013 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"06 1994 08:49:37", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookieDate(c.text), c.seconds) << c.text;
}

// One jar is filled from replies of a single host, then asked for different hosts, paths, schemes
// and times.
TEST(CookieJar, MatchesHostPathSecurityAndExpiry) {
  Jar jar;
  const std::int64_t now = 1'000'000;
  // Without a Path the cookie gets the request's directory, "/zel/tarMesh". That is longer than
  // "/", so it leads the expected headers.
  jar.Store("session=abc; HttpOnly", "svc.example.net", "/zel/tarMesh/login", now);
  jar.Store("wide=1; Domain=example.net; Path=/", "svc.example.net", "/zel/tarMesh/login", now);
  jar.Store("foreign=1; Domain=other.net", "svc.example.net", "/", now);  // not this host's domain
  jar.Store("tls=1; Secure; Path=/", "svc.example.net", "/", now);
  // Expires at now + 10 exactly: a request at that second no longer carries it, as the "/zel" case
  // shows.
  jar.Store("brief=1; Max-Age=10; Path=/", "svc.example.net", "/", now);
  jar.Store("past=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "svc.example.net", "/", now);
  jar.Store("=; Path=/", "svc.example.net", "/", now);
  jar.Store("nameless; Path=/", "svc.example.net", "/", now);
  const struct {
    std::string_view host;
    std::string_view path;
    bool secure;
    std::int64_t at;
    std::string header;
  } cases[] = {
      {"svc.example.net", "/zel/tarMesh/events", false, now, "session=abc; wide=1; brief=1"},
      {"svc.example.net", "/zel/tarMesh/events", true, now, "session=abc; wide=1; tls=1; brief=1"},
      {"svc.example.net", "/zel/tarMesh", false, now, "session=abc; wide=1; brief=1"},
      {"svc.example.net", "/zel/tarMeshX", false, now, "wide=1; brief=1"},
      {"svc.example.net", "/zel", false, now + 10, "wide=1"},
      {"a.svc.example.net", "/zel/tarMesh/events", false, now, "wide=1"},  // host-only ones stay home
      {"example.net", "/", false, now, "wide=1"},
      {"badexample.net", "/", false, now, ""},
      {"other.net", "/", false, now, ""},
  };
  // Order is checked along with content: the cookies with path "/" follow in the order they were
  // first stored.
  for (const auto& c : cases) {
    EXPECT_EQ(jar.HeaderFor(c.host, c.path, c.secure, c.at), c.header) << c.host << c.path;
  }
}

// The path is part of a cookie's identity, so "a" can exist twice, and the request for "/x" gets
// both copies, the longer path first.
TEST(CookieJar, ReplacesAndRemovesByNameDomainAndPath) {
  Jar jar;
  jar.Store("a=1; Path=/", "h", "/", 0);
  jar.Store("b=1; Path=/", "h", "/", 0);
  jar.Store("a=2; Path=/", "h", "/", 0);   // keeps its place: the creation time stays
  jar.Store("a=3; Path=/x", "h", "/", 0);  // another path: another cookie, sent first
  EXPECT_EQ(jar.HeaderFor("h", "/x", false, 0), "a=3; a=2; b=1");
  // The value plays no part in a removal: name, domain and path pick the cookie, and Max-Age=0
  // makes it expired at once.
  jar.Store("b=; Max-Age=0; Path=/", "h", "/", 0);
  EXPECT_EQ(jar.HeaderFor("h", "/x", false, 0), "a=3; a=2");
}

// Checks that the suffix rule for domain names is not applied to addresses, neither when storing
// nor when sending.
TEST(CookieJar, IpAddressesTakeOnlyHostCookies) {
  Jar jar;
  jar.Store("a=1; Domain=0.0.1", "127.0.0.1", "/", 0);  // no domain of an address
  // Naming the address in full is accepted, but the cookie is then not host-only, which the last
  // check below needs.
  jar.Store("b=1; Domain=127.0.0.1", "127.0.0.1", "/", 0);
  jar.Store("c=1", "127.0.0.1", "/", 0);
  EXPECT_EQ(jar.HeaderFor("127.0.0.1", "/", false, 0), "b=1; c=1");
  // "c" fails as host-only. "b" goes through DomainMatches, where the suffix and the dot fit, but
  // a host of only digits and dots is refused.
  EXPECT_EQ(jar.HeaderFor("1.127.0.0.1", "/", false, 0), "");
}

}  // namespace
}  // namespace tarmesh::http::cookies
