#include "util/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarmesh {
namespace {

struct Case {
  double magnitude;
  std::string digits;
  int exponent;
  // Left empty to skip the plain layout, as for the largest double, which would take 309
  // characters.
  std::string plain;
  std::string exponent_form;  // with at least two exponent digits
};

TEST(DecimalTest, ShortestDigitsAndBothLayouts) {
  const Case cases[] = {
      {1, "1", 0, "1", "1e+00"},
      {0.1, "1", -1, "0.1", "1e-01"},
      {0.1 + 0.2, "30000000000000004", -1, "0.30000000000000004", "3.0000000000000004e-01"},
      {1.5e-7, "15", -7, "0.00000015", "1.5e-07"},
      {123456, "123456", 5, "123456", "1.23456e+05"},
      {1e21, "1", 21, "1000000000000000000000", "1e+21"},
      {9223372036854775808.0, "9223372036854776", 18, "9223372036854776000", "9.223372036854776e+18"},
      {5e-324, "5", -324, std::string("0.") + std::string(323, '0') + "5", "5e-324"},
      {1.7976931348623157e308, "17976931348623157", 308, "", "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    const decimal::Shortest shortest = decimal::ShortestOf(c.magnitude);
    EXPECT_EQ(std::string(shortest.digits, shortest.count), c.digits) << c.magnitude;
    EXPECT_EQ(shortest.exponent, c.exponent) << c.magnitude;
    // The longest plain form compared is that of 5e-324: "0.", 323 zeros and one digit, 326
    // characters.
    char text[400];
    if (!c.plain.empty()) {
      EXPECT_EQ(std::string(text, decimal::WritePlain(shortest, text)), c.plain) << c.magnitude;
    }
    EXPECT_EQ(std::string(text, decimal::WriteExponent(shortest, 2, text)), c.exponent_form) << c.magnitude;
  }
  char text[32];
  // With a minimum of 1 the exponent 7 gets no padding zero, where 2 gives e-07.
  EXPECT_EQ(std::string(text, decimal::WriteExponent(decimal::ShortestOf(1.5e-7), 1, text)), "1.5e-7");
}

// The digits and exponent of libstdc++'s shortest scientific form, which the
// digits above must match exactly.
std::string reference_form(double magnitude) {
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
  return std::string(static_cast<const char*>(text), end);
}

std::string our_form(double magnitude) {
  char text[32];
  return {text, decimal::WriteExponent(decimal::ShortestOf(magnitude), 2, text)};
}

TEST(DecimalTest, SameDigitsAsTheStandardLibrary) {
  std::vector<double> values = {std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                1e23,
                                9007199254740993.0,
                                5e-324,
                                1e-7};
  // Every power of two (the shorter rounding interval) and its neighbours.
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p)});
  }
  // Random bit patterns cover every exponent; random short decimals the forms
  // documents hold.
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 200000; ++i) {
    const double x = std::bit_cast<double>(random() & 0x7FFFFFFFFFFFFFFF);
    if (std::isfinite(x) && x > 0) values.push_back(x);
    values.push_back(static_cast<double>(random() % 100000000) / 1e4 + 1e-4);
  }
  for (double x : values) {
    if (!(x > 0)) continue;
    ASSERT_EQ(our_form(x), reference_form(x)) << std::bit_cast<std::uint64_t>(x);
    const decimal::Shortest shortest = decimal::ShortestOf(x);
    const decimal::Shape shape = decimal::ShapeOf(x);
    ASSERT_EQ(shape.count, shortest.count) << x;
    ASSERT_EQ(shape.exponent, shortest.exponent) << x;
  }
}

}  // namespace
}  // namespace tarmesh
