/*
 * Checks the text EncodeJson makes byte for byte, from single floats, integers and strings up to
 * maps and whole documents. Values are made directly or through a Builder, which must stay alive
 * until they are encoded; encode_ok and encode_error then check the outcome and hand back the text
 * to compare. Fixed tables pin the exact forms, while random floats from fixed seeds are read back
 * or compared with a second layout. The last tests take their values from json::ReadRecord
 * instead.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "test_support/json_writer.h"
#include "util/decimal.h"
#include "util/source.h"
#include "value/value.h"

namespace tarmesh {
namespace {

using value::Member;
using value::Value;

// Builds values whose storage lives as long as the builder.
class Builder {
 public:
  Value text(std::string_view s) { return Value::text(arena_.copy(s)); }
  Value list(std::initializer_list<Value> items) {
    return Value::list(arena_.copy(std::span<const Value>(items.begin(), items.size())));
  }
  // Members in any order; they are sorted as Value::map requires.
  Value map(std::initializer_list<Member> members) {
    std::vector<Member> sorted(members);
    // The caller's name may be a view of short-lived text, so each name moves into the arena
    // before the map is made.
    for (Member& m : sorted) m = Member(arena_.copy(m.name()), m.value);
    // The sort returns how many members remain once names are unique; the resize cuts off the
    // rest, as the map may hold no duplicates.
    sorted.resize(value::sort_unique_last_wins(sorted));
    return Value::map(arena_.copy(std::span<const Member>(sorted)));
  }

 private:
  value::Arena arena_;
};

std::string encode_ok(Value v) {
  Result<std::string> document = test_support::EncodeJson(v);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(document.ok()) << document.error().text();
  return document.ok() ? *document : std::string();
}

std::string encode_error(Value v) {
  Result<std::string> document = test_support::EncodeJson(v);
  // Here too the right side runs only on failure, which is just when there is a document to
  // dereference.
  EXPECT_FALSE(document.ok()) << *document;
  return document.ok() ? std::string() : document.error().text();
}

TEST(EncodeFloat, NumberForms) {
  struct Case {
    double x;
    const char* written;
  };
  // Pairs of neighbours pin the bounds: 1e21 takes an exponent, while the double just below it is
  // written as its 16 shortest digits padded with five zeros. At the low end 0.000001 is plain and
  // the next smaller double is not.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-5.0, "-5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-0.0000001, "-1e-7"},
      {0.00000123, "0.00000123"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1e20, "100000000000000000000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {9223372036854775808.0, "9223372036854776000"},
      {12345678901234567890.0, "12345678901234567000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Around the notation bounds and the digit placement.
      {std::nextafter(0.000001, 0.0), "9.999999999999997e-7"},
      {-0.000001, "-0.000001"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {100.0, "100"},
      {0.5, "0.5"},
      {1.25e-5, "0.0000125"},
      {123456789012.5, "123456789012.5"},
      {1.5e300, "1.5e+300"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {9007199254740992.0, "9007199254740992"},
      {1e-7 * 1.0000000000000002, "1.0000000000000002e-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_ok(Value::floating(c.x)), c.written) << "for " << c.written;
  }
}

TEST(EncodeFloat, EveryFormReadsBackToTheSameValue) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Random bits taken as a double reach every exponent and both signs; about one pattern in 2048
    // is NaN or infinite and is skipped. The fixed seed gives the same values on each run, so a
    // failure can be repeated.
    const double x = std::bit_cast<double>(random());
    if (!std::isfinite(x)) continue;
    const std::string written = encode_ok(Value::floating(x));
    double back = 0;
    const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), back);
    ASSERT_EQ(ec, std::errc()) << written;
    ASSERT_EQ(end, written.data() + written.size()) << written;
    // Bits are compared because == would let a zero with the wrong sign pass.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << written;
    // Exponent notation exactly outside [1e-6, 1e21).
    const bool plain = std::fabs(x) >= 1e-6 && std::fabs(x) < 1e21;
    ASSERT_EQ(written.find('e') == std::string::npos, plain) << written;
  }
}

// The layout made with copies of fixed size matches the plain one digit by
// digit, at every scale around the switch between the notations.
TEST(EncodeFloat, LayoutMatchesTheDigitByDigitOne) {
  auto reference = [](double x) {
    char text[64];
    char* out = text;
    if (x < 0) *out++ = '-';
    const decimal::Shortest shortest = decimal::ShortestOf(std::fabs(x));
    // The number of digits before the decimal point. 1e20 gives 21 and stays plain, 1e21 gives 22
    // and takes an exponent; 0.000001 gives -5 and stays plain, 1e-7 gives -6 and does not.
    const int point = shortest.exponent + 1;
    out = point > 21 || point <= -6 ? decimal::WriteExponent(shortest, 1, out)
                                    : decimal::WritePlain(shortest, out);
    return std::string(text, out);
  };
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 200000; ++i) {
    double x = std::bit_cast<double>(random());
    // Zero is left out because the reference finds the sign with x < 0, which is false for -0.0.
    if (!std::isfinite(x) || x == 0) continue;
    // Every fourth round keeps the raw random bits; the others get a value near the notation
    // bounds, which raw bits seldom hit.
    if (i % 4 != 0) {
      // A mantissa of 1 to 17 digits at 10^-9 to 10^23.
      const int digits = static_cast<int>(random() % 17) + 1;
      // The added 1 makes the range 1 to 10^digits, so x cannot become zero here.
      const auto mantissa =
          static_cast<double>(random() % static_cast<std::uint64_t>(std::pow(10, digits)) + 1);
      // Dividing by 10^digits brings the mantissa to at most 1 before scaling. With 3 digits,
      // mantissa 125 and a draw of 4, the power is 4 - 9 - 3 = -8 and x is 1.25e-6, just inside
      // the plain range.
      x = mantissa * std::pow(10.0, static_cast<int>(random() % 33) - 9 - digits) * (i % 2 == 0 ? 1 : -1);
    }
    ASSERT_EQ(encode_ok(Value::floating(x)), reference(x));
  }
}

TEST(EncodeFloat, NotANumberAndInfinitiesFail) {
  struct Case {
    double x;
    const char* error;
  };
  // The sign of a NaN must not show in the message, while that of an infinity must.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_error(Value::floating(c.x)), c.error);

    // The same value at the end of a long run of valid members, 3000 levels down.
    Builder b;
    Value inner = b.list({Value::integer(1), b.text("x"), Value::floating(c.x)});
    for (int depth = 0; depth < 3000; ++depth) {
      // The name "z" sorts after "a" and the list puts inner last, so valid output precedes the
      // bad value at each level and the failure must still discard all of it.
      inner = depth % 2 == 0 ? b.map({{"a", Value::floating(1.5)}, {"z", inner}}) : b.list({Value(), inner});
    }
    EXPECT_EQ(encode_error(inner), c.error);
  }
}

TEST(EncodeInteger, DecimalDigits) {
  struct Case {
    std::int64_t i;
    const char* written;
  };
  // 9007199254740993 is 2^53 + 1, which no double holds, so a detour through floating point would
  // show. The minimum has no positive counterpart in 64 bits, so negating it first would overflow.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-5, "-5"},
      {9007199254740993, "9007199254740993"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_ok(Value::integer(c.i)), c.written);
}

TEST(EncodeText, Escapes) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a char pointer, so that the case with a zero byte keeps its
    // length.
    std::string text;
    std::string written;  // between the quotes
  };
  // When adding cases, mind that a \x escape takes in all hex digits after it: a letter from a to
  // f right behind one would become part of it.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\0"s, "\\u0000"},
      {"\x01\x07\x0b\x0e\x1b\x1f", "\\u0001\\u0007\\u000b\\u000e\\u001b\\u001f"},
      {"a<b>c&d", "a\\u003cb\\u003ec\\u0026d"},
      {"/ \x7f ~", "/ \x7f ~"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u2028y\\u2029z"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // the neighbours of U+2028/9
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a genuine U+FFFD stays as it is
      // Stray continuation bytes.
      {"a\x80z", "a\\ufffdz"},
      {"\xBF\xBF", "\\ufffd\\ufffd"},
      // Lead bytes without their continuation bytes: each byte on its own, and a
      // byte after them that starts a valid sequence is kept.
      {"\xE2\x82", "\\ufffd\\ufffd"},
      {"\xF0\x9F\x98z", "\\ufffd\\ufffd\\ufffdz"},
      {"\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},
      {"\xE2\x82<", "\\ufffd\\ufffd\\u003c"},
      // Over-long forms.
      {"\xC0\xAF", "\\ufffd\\ufffd"},
      {"\xC1\xBF", "\\ufffd\\ufffd"},
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
      {"\xF0\x80\x80\xAF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      // Encoded surrogates.
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},
      // Above U+10FFFF, and bytes that never start a sequence.
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xF5\x80", "\\ufffd\\ufffd"},
      {"\xFE\xFF", "\\ufffd\\ufffd"},
      // The highest valid code point.
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_ok(Value::text(c.text)), "\"" + c.written + "\"") << "for " << c.text;
  }
}

TEST(EncodeText, LongRunsAroundEscapes) {
  const std::string run(100000, 'x');
  // The line feed and U+2028 each force the pending run out, while the two-byte character does
  // not, so the last two runs are copied as one piece.
  const std::string text = run + "\n" + run + "\xE2\x80\xA8" + run + "\xC3\xA9" + run;
  EXPECT_EQ(encode_ok(Value::text(text)),
            "\"" + run + "\\n" + run + "\\u2028" + run + "\xC3\xA9" + run + "\"");
}

TEST(EncodeMap, NamesInByteOrder) {
  value::Record record;
  for (const char* name : {"ab", "\xC3\xA9", "a", "B", "", "<", "\x80", "Z"}) {
    record.set(name, Value::integer(static_cast<std::int64_t>(std::string_view(name).size())));
  }
  // The order is that of the raw bytes, not of the written escapes: "<" (0x3C) comes before "B"
  // (0x42), though its escape starts with a backslash (0x5C), which would follow "Z". The lone
  // 0x80 likewise precedes 0xC3. The literal é needs this source to be read as UTF-8.
  EXPECT_EQ(encode_ok(record.as_value()), R"({"":0,"\u003c":1,"B":1,"Z":1,"a":1,"ab":2,"\ufffd":1,"é":2})");
}

TEST(EncodeMap, NestedMapsAreInByteOrderToo) {
  Builder b;
  const Value v = b.map({
      {"z", b.map({{"b", Value::integer(1)}, {"a", b.map({{"y", Value()}, {"x", Value()}})}})},
      {"m", b.list({b.map({{"2", Value()}, {"10", Value()}})})},
  });
  EXPECT_EQ(encode_ok(v), R"({"m":[{"10":null,"2":null}],"z":{"a":{"x":null,"y":null},"b":1}})");
}

TEST(EncodeDocument, TheExampleEvent) {
  Builder b;
  const Value v = b.map({
      {"b", Value::integer(5)},
      {"a", b.text("x<y")},
      {"c", b.list({Value::boolean(true), Value(), Value::floating(0.5)})},
  });
  EXPECT_EQ(encode_ok(v), R"({"a":"x\u003cy","b":5,"c":[true,null,0.5]})");
}

TEST(EncodeDocument, EmptyAndNullForms) {
  Builder b;
  value::Record empty;
  value::Record null_record;
  // A record set to null must differ from one that merely has no members.
  null_record.set_null();
  struct Case {
    Value v;
    const char* written;
  };
  const Case cases[] = {
      {empty.as_value(), "{}"},
      {null_record.as_value(), "null"},
      {b.list({}), "[]"},
      {b.list({Value(), Value::boolean(true), b.map({}), b.list({})}), "[null,true,{},[]]"},
      {b.map({{"", b.text("")}}), R"({"":""})"},
      {Value::boolean(false), "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_ok(c.v), c.written);
}

TEST(EncodeDocument, DeepNestingUsesNoCallStack) {
  constexpr int kDepth = 100000;
  Builder b;
  Value v = b.list({});
  // Wraps from the inside out, odd depths in a map and even ones in a list. Recursion per level
  // could exhaust the call stack at this depth.
  for (int depth = 1; depth < kDepth; ++depth) v = depth % 2 == 0 ? b.list({v}) : b.map({{"k", v}});

  std::string expected;
  // The last wrap is the outermost, so openings run from the highest depth down and closings,
  // below, run back up.
  for (int depth = kDepth - 1; depth >= 1; --depth) expected += depth % 2 == 0 ? "[" : "{\"k\":";
  expected += "[]";
  for (int depth = 1; depth < kDepth; ++depth) expected += depth % 2 == 0 ? "]" : "}";
  EXPECT_EQ(encode_ok(v), expected);
}

// Encoding, reading the document back and encoding again gives the same bytes
// (the reader makes every number a float, so the integers here are small).
TEST(EncodeDocument, RoundTripThroughTheReader) {
  const std::string inputs[] = {
      R"({"z":{"b":[1,2.5,"x\u003cy\/"],"a":{"y":null,"x":true}},"":{"\u00e9":"\u2028","B":false}})",
      R"({"dup":1,"dup":{"b":1,"a":2},"n":[1e-7,1E2,1.0,-0,12345678901234567890]})",
      "null",
  };
  for (const std::string& input : inputs) {
    io::StringSource source(input);
    value::Record first;
    ASSERT_TRUE(json::ReadRecord(source, first).ok()) << input;
    const std::string document = encode_ok(first.as_value());

    io::StringSource again(document);
    value::Record second;
    ASSERT_TRUE(json::ReadRecord(again, second).ok()) << document;
    // Compared with the first document, not the input, whose spacing of escapes, member order,
    // repeated names and number spellings need not survive the first pass.
    EXPECT_EQ(encode_ok(second.as_value()), document);
  }
}

TEST(EncodeDocument, TheReadersOrderAndForms) {
  const char* input = R"({"z":{"b":[1,1.0,1E2,1e-7],"a":"\/<"},"a":0})";
  io::StringSource source(input);
  value::Record record;
  ASSERT_TRUE(json::ReadRecord(source, record).ok());
  // Pins the exact bytes, which a round trip alone would not: 1.0 becomes 1, 1E2 becomes 100, and
  // the escaped slash loses its backslash while "<" gains an escape.
  EXPECT_EQ(encode_ok(record.as_value()), R"({"a":0,"z":{"a":"/\u003c","b":[1,1,100,1e-7]}})");
}

}  // namespace
}  // namespace tarmesh
