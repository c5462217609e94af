// Query escaping and the login form's encoding. The form's bytes as the service receives them are
// tests/test_run.py's.
#include <gtest/gtest.h>

#include "url/url.h"

namespace tarmesh {
namespace {

struct EscapeCase {
  std::string text;
  std::string escaped;
};

class QueryEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(QueryEscapeTest, Escapes) {
  EXPECT_EQ(url::QueryEscape(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryEscapeTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"AZaz09-._~", "AZaz09-._~"},
                    EscapeCase{"john doe", "john+doe"}, EscapeCase{"+", "%2B"}, EscapeCase{"&", "%26"},
                    EscapeCase{"=", "%3D"}, EscapeCase{"%", "%25"}, EscapeCase{"/", "%2F"},
                    EscapeCase{"\xc3\xa9", "%C3%A9"}, EscapeCase{"*!'()", "%2A%21%27%28%29"},
                    EscapeCase{"\n\t", "%0A%09"}, EscapeCase{std::string("a\0b", 3), "a%00b"},
                    EscapeCase{"\x7f\xff", "%7F%FF"}),
    [](const testing::TestParamInfo<EscapeCase>& p) { return "row" + std::to_string(p.index); });

TEST(EncodeFormTest, LoginFormPutsPasswordFirst) {
  EXPECT_EQ(url::EncodeForm({{"username", "john doe"}, {"password", "p+w&=%/\xc3\xa9"}}),
            "password=p%2Bw%26%3D%25%2F%C3%A9&username=john+doe");
}

TEST(EncodeFormTest, SortsNamesByBytesAndKeepsOrderWithinAName) {
  EXPECT_EQ(url::EncodeForm({{"\xc3\xa9", "4"}, {"b", "1"}, {"a", "3"}, {"B", "0"}, {"b", "2"}}),
            "B=0&a=3&b=1&b=2&%C3%A9=4");
}

TEST(EncodeFormTest, EscapesNamesAndWritesEmptyParts) {
  EXPECT_EQ(url::EncodeForm({{"a b", ""}, {"", "x"}}), "=x&a+b=");
  EXPECT_EQ(url::EncodeForm({}), "");
}

}  // namespace
}  // namespace tarmesh
