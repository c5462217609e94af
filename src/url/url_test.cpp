// Addresses: parsing and its errors, writing back, the password hidden, host and port, the request
// URI and the resolution of references (the redirect targets). In requests they are http_test.cpp's.
#include "url/url.h"

#include <gtest/gtest.h>

namespace tarmesh {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// Prints every field, so that a table row states the whole parse result.
std::string describe(const url::URL& u) {
  std::string out = "scheme=" + u.scheme + " opaque=" + u.opaque;
  if (u.user) {
    out += " user=" + u.user->username;
    if (u.user->has_password) out += " password=" + u.user->password;
  }
  out += " host=" + u.host + " path=" + u.path + " raw_path=" + u.raw_path + " query=" + u.raw_query;
  if (u.force_query) out += " force_query";
  if (u.omit_host) out += " omit_host";
  out += " fragment=" + u.fragment + " raw_fragment=" + u.raw_fragment;
  return out;
}

url::URL must_parse(const std::string& text) {
  Result<url::URL> parsed = url::Parse(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text();
  return parsed.ok() ? *parsed : url::URL{};
}

class ParseErrorTest : public testing::TestWithParam<Case> {};

TEST_P(ParseErrorTest, Fails) {
  Result<url::URL> parsed = url::Parse(GetParam().input);
  ASSERT_FALSE(parsed.ok()) << describe(*parsed);
  EXPECT_EQ(parsed.error().text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrorTest,
    testing::Values(Case{"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
                    Case{"+x:y", R"(parse "+x:y": first path segment in URL cannot contain colon)"},
                    Case{"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
                    Case{"http://h{x}/", R"(parse "http://h{x}/": invalid character "{" in host name)"},
                    Case{"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
                    Case{"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
                    Case{"http://h:8o/", R"(parse "http://h:8o/": invalid port ":8o" after host)"},
                    Case{"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
                    Case{"http://[::1]:8a/", R"(parse "http://[::1]:8a/": invalid port ":8a" after host)"},
                    Case{"http://%zz", R"(parse "http://%zz": invalid URL escape "%zz")"},
                    Case{"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
                    Case{"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
                    Case{"http://h/%e", R"(parse "http://h/%e": invalid URL escape "%e")"},
                    Case{"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
                    Case{"http://h/#%g1", R"(parse "http://h/#%g1": invalid URL escape "%g1")"},
                    Case{"http://u^v@h/", R"(parse "http://u^v@h/": invalid userinfo)"},
                    Case{"http://\xc3\xa9@h/", "parse \"http://\xc3\xa9@h/\": invalid userinfo"},
                    Case{"http://u:%zz@h/", R"(parse "http://u:***@h/": invalid URL escape "%zz")"},
                    // The host is checked before the user information.
                    Case{"http://u^@a b/", R"(parse "http://u^@a b/": invalid character " " in host name)"},
                    Case{"::", R"(parse "::": missing protocol scheme)"},
                    Case{":x", R"(parse ":x": missing protocol scheme)"},
                    Case{"http://x\n", R"(parse "http://x\n": invalid control character in URL)"},
                    Case{"http://x/\x7f", R"(parse "http://x/\u007f": invalid control character in URL)"},
                    Case{"http://x/#a\tb", R"(parse "http://x/#a\tb": invalid control character in URL)"}),
    [](const testing::TestParamInfo<Case>& p) { return "row" + std::to_string(p.index); });

class ParsePartsTest : public testing::TestWithParam<Case> {};

TEST_P(ParsePartsTest, SplitsIntoParts) {
  EXPECT_EQ(describe(must_parse(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsePartsTest,
    testing::Values(
        Case{"http://localhost:8042/zel/tarMesh/login",
             "scheme=http opaque= host=localhost:8042 path=/zel/tarMesh/login raw_path= query= fragment= "
             "raw_fragment="},
        Case{"HTTPS://u:p@h:1/a%2Fb?q=1&r#f%20g",
             "scheme=https opaque= user=u password=p host=h:1 path=/a/b raw_path=/a%2Fb query=q=1&r "
             "fragment=f g "
             "raw_fragment="},
        Case{"http://u@h",
             "scheme=http opaque= user=u host=h path= raw_path= query= fragment= raw_fragment="},
        Case{"http://u:@h",
             "scheme=http opaque= user=u password= host=h path= raw_path= query= fragment= raw_fragment="},
        Case{"http://a@b:c:d@h/",
             "scheme=http opaque= user=a@b password=c:d host=h path=/ raw_path= query= fragment= "
             "raw_fragment="},
        Case{"http://[::1]:80",
             "scheme=http opaque= host=[::1]:80 path= raw_path= query= fragment= raw_fragment="},
        Case{"http://[fe80::1%25en0]/",
             "scheme=http opaque= host=[fe80::1%en0] path=/ raw_path= query= fragment= raw_fragment="},
        Case{"http://%C3%A9.example/",
             "scheme=http opaque= host=\xc3\xa9.example path=/ raw_path= query= fragment= raw_fragment="},
        Case{"localhost:8042/zel",
             "scheme=localhost opaque=8042/zel host= path= raw_path= query= fragment= raw_fragment="},
        Case{"mailto:a@b?s",
             "scheme=mailto opaque=a@b host= path= raw_path= query=s fragment= raw_fragment="},
        Case{"http:/p",
             "scheme=http opaque= host= path=/p raw_path= query= omit_host fragment= raw_fragment="},
        Case{"http:///p", "scheme=http opaque= host= path=/p raw_path= query= fragment= raw_fragment="},
        Case{"http://h/x?",
             "scheme=http opaque= host=h path=/x raw_path= query= force_query fragment= raw_fragment="},
        Case{"http://h/x??", "scheme=http opaque= host=h path=/x raw_path= query=? fragment= raw_fragment="},
        Case{"http://h/a+b#x%7e",
             "scheme=http opaque= host=h path=/a+b raw_path= query= fragment=x~ raw_fragment=x%7e"},
        Case{"//h/p", "scheme= opaque= host=h path=/p raw_path= query= fragment= raw_fragment="},
        Case{"///p", "scheme= opaque= host= path=///p raw_path= query= fragment= raw_fragment="},
        Case{"a/b:c?d", "scheme= opaque= host= path=a/b:c raw_path= query=d fragment= raw_fragment="},
        Case{"", "scheme= opaque= host= path= raw_path= query= fragment= raw_fragment="}),
    [](const testing::TestParamInfo<Case>& p) { return "row" + std::to_string(p.index); });

class StringTest : public testing::TestWithParam<Case> {};

// String() gives the normalised form, and that form reads back to itself.
TEST_P(StringTest, NormalisesAndRoundTrips) {
  const std::string text = must_parse(GetParam().input).String();
  EXPECT_EQ(text, GetParam().expected);
  EXPECT_EQ(must_parse(text).String(), text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringTest,
    testing::Values(
        Case{"http://localhost:8042/zel/tarMesh/login", "http://localhost:8042/zel/tarMesh/login"},
        Case{"HTTP://Example.com/a b", "http://Example.com/a%20b"},
        Case{"HtTp+S.1-x://h/", "http+s.1-x://h/"},
        // Escapes in the path are kept as written while they are valid.
        Case{"http://h/a%2Fb", "http://h/a%2Fb"}, Case{"http://h/a%2fb%41", "http://h/a%2fb%41"},
        Case{"http://h/a'b[c]", "http://h/a'b[c]"}, Case{"http://h/a<b", "http://h/a%3Cb"},
        Case{"http://h/\xc3\xa9", "http://h/%C3%A9"}, Case{"http://h/a?b", "http://h/a?b"},
        // The query is kept as written.
        Case{"http://h/p?q=a b&c=%zz", "http://h/p?q=a b&c=%zz"},
        Case{"http://h/p#frag ment", "http://h/p#frag%20ment"},
        Case{"http://h/p#a?b!()*/", "http://h/p#a?b!()*/"}, Case{"http://h/p#%7e", "http://h/p#%7e"},
        Case{"http://h/p#", "http://h/p"},
        // User information is escaped afresh.
        Case{"http://u:p@h/x", "http://u:p@h/x"}, Case{"http://u@h/x", "http://u@h/x"},
        Case{"http://u:@h/x", "http://u:@h/x"}, Case{"http://a@b@h/", "http://a%40b@h/"},
        Case{"http://us%65r:p!*'()@h/", "http://user:p%21%2A%27%28%29@h/"},
        Case{"http://a%40b:p%3Aw%2Fd%3F@h/", "http://a%40b:p%3Aw%2Fd%3F@h/"},
        Case{"http://$&+,;=:$&+,;=@h/", "http://$&+,;=:$&+,;=@h/"},
        Case{"http://[::1]:8080/x", "http://[::1]:8080/x"},
        Case{"http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/"},
        Case{"http://\xc3\xa9.example/", "http://%C3%A9.example/"}, Case{"http://h:/", "http://h:/"},
        Case{"mailto:someone@example.com", "mailto:someone@example.com"},
        Case{"localhost:8042/zel", "localhost:8042/zel"}, Case{"http:/path", "http:/path"},
        Case{"http:///x", "http:///x"}, Case{"http://h/x?", "http://h/x?"},
        Case{"http://h/x??", "http://h/x??"}, Case{"http://h?x", "http://h?x"}, Case{"http://", "http:"},
        Case{"//h/x", "//h/x"}, Case{"///x", "///x"}, Case{"/a:b", "/a:b"}, Case{"a/b", "a/b"},
        Case{"?q", "?q"}, Case{"#f", "#f"}, Case{"", ""}),
    [](const testing::TestParamInfo<Case>& p) { return "row" + std::to_string(p.index); });

TEST(StringFromFieldsTest, WritesEachField) {
  url::URL u;
  u.path = "a:b";
  EXPECT_EQ(u.String(), "./a:b");  // not scheme "a"
  u.host = "h";
  EXPECT_EQ(u.String(), "//h/a:b");
  u.scheme = "http";
  u.user = url::Userinfo{"n@me", "p/w?", true};
  u.raw_query = "x";
  u.fragment = "f g";
  EXPECT_EQ(u.String(), "http://n%40me:p%2Fw%3F@h/a:b?x#f%20g");
}

class RedactedTest : public testing::TestWithParam<Case> {};

TEST_P(RedactedTest, HidesOnlyThePassword) {
  EXPECT_EQ(must_parse(GetParam().input).Redacted(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactedTest,
    testing::Values(Case{"http://u:secret@h/x", "http://u:***@h/x"},
                    Case{"http://u:@h/x", "http://u:***@h/x"}, Case{"http://u@h/x", "http://u@h/x"},
                    Case{"http://h/x", "http://h/x"},
                    Case{"https://a%40b:p%3Aw@h:8443/x?y#z", "https://a%40b:***@h:8443/x?y#z"}),
    [](const testing::TestParamInfo<Case>& p) { return "row" + std::to_string(p.index); });

struct HostCase {
  std::string input;
  std::string hostname;
  std::string port;
};

class HostPortTest : public testing::TestWithParam<HostCase> {};

TEST_P(HostPortTest, SplitsHost) {
  const url::URL u = must_parse(GetParam().input);
  EXPECT_EQ(u.Hostname(), GetParam().hostname);
  EXPECT_EQ(u.Port(), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostPortTest,
    testing::Values(HostCase{"http://h:8042/x", "h", "8042"}, HostCase{"http://h/x", "h", ""},
                    HostCase{"http://h:/x", "h", ""}, HostCase{"http://[::1]:8080/", "::1", "8080"},
                    HostCase{"http://[::1]/", "::1", ""},
                    HostCase{"http://[fe80::1%25en0]:80/", "fe80::1%en0", "80"},
                    HostCase{"http://u:9@h/", "h", ""}, HostCase{"mailto:a@b:1", "", ""}),
    [](const testing::TestParamInfo<HostCase>& p) { return "row" + std::to_string(p.index); });

class RequestURITest : public testing::TestWithParam<Case> {};

TEST_P(RequestURITest, IsPathAndQuery) {
  EXPECT_EQ(must_parse(GetParam().input).RequestURI(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestURITest,
                         testing::Values(Case{"http://h", "/"}, Case{"http://h?x", "/?x"},
                                         Case{"http://u:p@h/a%2Fb?x#f", "/a%2Fb?x"},
                                         Case{"http://h/p?", "/p?"}, Case{"http://h/a b", "/a%20b"},
                                         Case{"http://h//x", "//x"}),
                         [](const testing::TestParamInfo<Case>& p) {
                           return "row" + std::to_string(p.index);
                         });

struct ResolveCase {
  std::string base;
  std::string ref;
  std::string expected;
};

class ResolveTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, Resolves) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(must_parse(c.base).ResolveReference(must_parse(c.ref)).String(), c.expected);
}

const std::string kBase = "http://a/b/c/d;p?q";

INSTANTIATE_TEST_SUITE_P(
    Normal, ResolveTest,
    testing::Values(
        ResolveCase{kBase, "g:h", "g:h"}, ResolveCase{kBase, "g", "http://a/b/c/g"},
        ResolveCase{kBase, "./g", "http://a/b/c/g"}, ResolveCase{kBase, "g/", "http://a/b/c/g/"},
        ResolveCase{kBase, "/g", "http://a/g"}, ResolveCase{kBase, "//g", "http://g"},
        ResolveCase{kBase, "?y", "http://a/b/c/d;p?y"}, ResolveCase{kBase, "g?y", "http://a/b/c/g?y"},
        ResolveCase{kBase, "#s", "http://a/b/c/d;p?q#s"}, ResolveCase{kBase, "g#s", "http://a/b/c/g#s"},
        ResolveCase{kBase, "g?y#s", "http://a/b/c/g?y#s"}, ResolveCase{kBase, ";x", "http://a/b/c/;x"},
        ResolveCase{kBase, "g;x", "http://a/b/c/g;x"}, ResolveCase{kBase, "g;x?y#s", "http://a/b/c/g;x?y#s"},
        ResolveCase{kBase, "", "http://a/b/c/d;p?q"}, ResolveCase{kBase, ".", "http://a/b/c/"},
        ResolveCase{kBase, "./", "http://a/b/c/"}, ResolveCase{kBase, "..", "http://a/b/"},
        ResolveCase{kBase, "../", "http://a/b/"}, ResolveCase{kBase, "../g", "http://a/b/g"},
        ResolveCase{kBase, "../..", "http://a/"}, ResolveCase{kBase, "../../", "http://a/"},
        ResolveCase{kBase, "../../g", "http://a/g"}));

INSTANTIATE_TEST_SUITE_P(
    Abnormal, ResolveTest,
    testing::Values(
        ResolveCase{kBase, "../../../g", "http://a/g"}, ResolveCase{kBase, "../../../../g", "http://a/g"},
        ResolveCase{kBase, "/./g", "http://a/g"}, ResolveCase{kBase, "/../g", "http://a/g"},
        ResolveCase{kBase, "g.", "http://a/b/c/g."}, ResolveCase{kBase, ".g", "http://a/b/c/.g"},
        ResolveCase{kBase, "g..", "http://a/b/c/g.."}, ResolveCase{kBase, "..g", "http://a/b/c/..g"},
        ResolveCase{kBase, "./../g", "http://a/b/g"}, ResolveCase{kBase, "./g/.", "http://a/b/c/g/"},
        ResolveCase{kBase, "g/./h", "http://a/b/c/g/h"}, ResolveCase{kBase, "g/../h", "http://a/b/c/h"},
        ResolveCase{kBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
        ResolveCase{kBase, "g;x=1/../y", "http://a/b/c/y"},
        ResolveCase{kBase, "g?y/./x", "http://a/b/c/g?y/./x"},
        ResolveCase{kBase, "g?y/../x", "http://a/b/c/g?y/../x"},
        ResolveCase{kBase, "g#s/./x", "http://a/b/c/g#s/./x"},
        ResolveCase{kBase, "g#s/../x", "http://a/b/c/g#s/../x"}, ResolveCase{kBase, "http:g", "http:g"}));

INSTANTIATE_TEST_SUITE_P(
    Others, ResolveTest,
    testing::Values(
        // Relative references keep the base's user information; absolute ones bring their own.
        ResolveCase{"http://u:p@a/b/c", "d", "http://u:p@a/b/d"},
        ResolveCase{"http://u:p@a/b/c", "/x", "http://u:p@a/x"},
        ResolveCase{"http://u:p@a/b/c", "?y", "http://u:p@a/b/c?y"},
        ResolveCase{"http://u:p@a/b/c", "//other/x", "http://other/x"},
        ResolveCase{"http://u:p@a/b/c", "//w:q@other/x", "http://w:q@other/x"},
        ResolveCase{"http://u:p@a/b/c", "https://v@other/x", "https://v@other/x"},
        ResolveCase{"https://u:p@a/b/c", "http://other/", "http://other/"},
        ResolveCase{"http://a/b?q#f", "", "http://a/b?q#f"},
        ResolveCase{"http://a/b?", "#s", "http://a/b?#s"}, ResolveCase{"http://a", "g", "http://a/g"},
        ResolveCase{"http://a", "../g", "http://a/g"}, ResolveCase{"http:/b/c", "d", "http:/b/d"},
        ResolveCase{"http://a/b/c", "mailto:x", "mailto:x"}, ResolveCase{"mailto:x", "#s", "mailto:x#s"},
        // Absolute references lose their dot segments too.
        ResolveCase{"http://a/", "http://h/x/./y/../z", "http://h/x/z"},
        // An escaped "/" is no segment boundary.
        ResolveCase{"http://a/b%2Fc/d", "e", "http://a/b%2Fc/e"},
        ResolveCase{"http://a/b/c%2F..", "..", "http://a/"},
        ResolveCase{"http://a/b/c", "x%20y/.", "http://a/b/x%20y/"},
        ResolveCase{"http://a/b//c", "../d", "http://a/b/d"},
        // A path that comes to start with "//" without a host must not read back as one.
        ResolveCase{"http://a/", "x:/..//h/y", "x:/.//h/y"},
        ResolveCase{"http://a/", "http:/..//h/y", "http:/.//h/y"}));

TEST(RedactTextTest, HidesOnlyThePasswordOfTheAuthority) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"HTTP://u:p:q@h:80", "HTTP://u:***@h:80"},
      {"http://u:p@x@h/", "http://u:***@h/"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x?next=http://u:p@g/", "http://h/x?next=http://u:p@g/"},
      {"/r10", "/r10"},
      {"mailto:u:p@h", "mailto:u:p@h"},
      {"", ""},
  };
  for (const auto& [raw, redacted] : cases) EXPECT_EQ(url::RedactText(raw), redacted) << raw;
}

TEST(RedactTextTest, ParseErrorsNeverShowThePassword) {
  auto parsed = url::Parse("http://user:secret@bad host/x");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text(),
            "parse \"http://user:***@bad host/x\": invalid character \" \" in host name");
}

}  // namespace
}  // namespace tarmesh
