#include "util/ascii.h"

#include <cctype>
#include <charconv>
#include <string>

#include <gtest/gtest.h>

namespace tarmesh {
namespace {

// The helpers are usable where a constant is needed.
static_assert(ascii::IsDigit('7') && !ascii::IsDigit('a'));
static_assert(ascii::ToLower('Q') == 'q' && ascii::ToLower('q') == 'q');
static_assert(ascii::HexValue('F') == 15 && ascii::HexValue('g') == -1);

// Every byte, the high ones (negative as a char) included, answers as the C
// library does in the "C" locale, which the tests run in; a hexadecimal digit's
// value is the one std::from_chars reads.
TEST(AsciiTest, EveryByteAsInTheCLocale) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const char c = static_cast<char>(byte);
    EXPECT_EQ(ascii::IsDigit(byte), std::isdigit(b) != 0) << b;
    EXPECT_EQ(static_cast<unsigned char>(ascii::ToLower(c)), std::tolower(b)) << b;
    const std::string text(1, c);
    int value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    EXPECT_EQ(ascii::HexValue(byte), value) << b;
  }
}

// A text is lowered byte by byte: bytes beyond ASCII, of UTF-8 or not, stay.
TEST(AsciiTest, TextLowersOnlyAsciiCapitals) {
  EXPECT_EQ(ascii::ToLower(std::string("HTTPS")), "https");
  EXPECT_EQ(ascii::ToLower(std::string("Ev\xC3\x89nts.Example.NET\xFF@[]")),
            "ev\xC3\x89nts.example.net\xFF@[]");
  EXPECT_EQ(ascii::ToLower(std::string()), "");
}

}  // namespace
}  // namespace tarmesh
