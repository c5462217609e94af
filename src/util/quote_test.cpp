/*
 * Pins the exact escaped form of each class of input, from plain text to broken UTF-8, and the
 * effect of switching single escapes off.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

namespace tarmesh {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(QuoteTest, QuotedEscapesWhatIsNotPrintable) {
  // The text with a NUL byte is given an explicit length, since a plain literal would end there. A
  // truncated sequence yields one escape per byte, and the letter after it survives.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xe2\x80z", R"("a\xe2\x80z")"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote::Quoted(c.text), c.quoted) << c.text;
}

TEST(QuoteTest, EscapesCanLeaveQuotesAndBackslashes) {
  std::string out;
  // The raw literal ends in a real tab, which is escaped whatever the options say.
  quote::AppendEscaped(out, R"(a"b\c	)", {.double_quote = false, .backslash = false});
  EXPECT_EQ(out, R"(a"b\c\t)");
  out.clear();
  quote::AppendEscaped(out, R"(a"b\c)", {.double_quote = true, .backslash = false});
  EXPECT_EQ(out, R"(a\"b\c)");
}

}  // namespace
}  // namespace tarmesh
