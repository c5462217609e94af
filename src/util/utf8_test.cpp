/*
 * Checks the decoder with a table of well-formed and malformed sequences, then feeds encoder
 * output back through it, and finally samples the printable classification. The malformed rows
 * expect the replacement character with size 1, which is what lets callers resume at the next
 * byte.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace tarmesh {
namespace {

struct DecodeCase {
  // Becomes part of the generated test's name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  std::string bytes;
  char32_t rune;
  std::size_t size;
  bool valid;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesFirstSequence) {
  const DecodeCase& c = GetParam();
  const utf8::Decoded d = utf8::Decode(c.bytes, 0);
  EXPECT_EQ(d.valid, c.valid);
  EXPECT_EQ(d.size, c.size);
  EXPECT_EQ(d.rune, c.rune);
}

// The genuine replacement row has the same code point as a failure but is valid with size 3, so
// callers must look at the flag and not at the code point. The overlong, surrogate and
// above-maximum rows fail at different points: C0 is refused as a lead byte, whereas the others
// are well-formed in structure and fail the final range check.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTest,
                         testing::Values(DecodeCase{"ascii", "a", 'a', 1, true},
                                         DecodeCase{"two_bytes", "\xc3\xa9", 0xE9, 2, true},
                                         DecodeCase{"three_bytes", "\xe2\x80\xa8", 0x2028, 3, true},
                                         DecodeCase{"four_bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, true},
                                         DecodeCase{"genuine_replacement", "\xef\xbf\xbd", 0xFFFD, 3, true},
                                         DecodeCase{"stray_continuation", "\x80", 0xFFFD, 1, false},
                                         DecodeCase{"overlong_two", "\xc0\xaf", 0xFFFD, 1, false},
                                         DecodeCase{"overlong_three", "\xe0\x80\xaf", 0xFFFD, 1, false},
                                         DecodeCase{"surrogate", "\xed\xa0\x80", 0xFFFD, 1, false},
                                         DecodeCase{"above_max", "\xf4\x90\x80\x80", 0xFFFD, 1, false},
                                         DecodeCase{"truncated", "\xe2\x80", 0xFFFD, 1, false},
                                         DecodeCase{"bad_continuation", "\xe2\x41\x41", 0xFFFD, 1, false}),
                         [](const testing::TestParamInfo<DecodeCase>& p) { return p.param.name; });

TEST(Utf8Test, AppendRoundTripsThroughDecode) {
  // These sit at the edges of the encoded lengths: 0x7FF is the last code point of two bytes,
  // 0x800 the first of three, 0xFFFF the last of three and 0x10000 the first of four.
  for (char32_t rune : {char32_t{0x24}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                        char32_t{0x10FFFF}}) {
    std::string out;
    utf8::Append(out, rune);
    const utf8::Decoded d = utf8::Decode(out, 0);
    // The cast makes a failure print the number.
    EXPECT_TRUE(d.valid) << static_cast<unsigned>(rune);
    EXPECT_EQ(d.rune, rune);
    // Equal sizes show that the encoder left no bytes behind the sequence.
    EXPECT_EQ(d.size, out.size());
  }
}

TEST(Utf8Test, Printability) {
  EXPECT_TRUE(utf8::IsPrintable(' '));
  EXPECT_FALSE(utf8::IsPrintable(0x7F));
  EXPECT_FALSE(utf8::IsPrintable(0x85));    // C1 control
  EXPECT_FALSE(utf8::IsPrintable(0xA0));    // no-break space
  EXPECT_TRUE(utf8::IsPrintable(0xE9));     // é
  EXPECT_FALSE(utf8::IsPrintable(0x200B));  // zero width space (format)
  EXPECT_FALSE(utf8::IsPrintable(0x2028));  // line separator
  EXPECT_TRUE(utf8::IsPrintable(0x1F600));  // emoji
  EXPECT_FALSE(utf8::IsPrintable(0xE000));  // private use
  // The highest code point can be encoded, yet it is not printable.
  EXPECT_FALSE(utf8::IsPrintable(0x10FFFF));
}

}  // namespace
}  // namespace tarmesh
