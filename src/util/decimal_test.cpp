#include "util/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  double magnitude;
  std::string digits;
  int exponent;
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
    char text[400];
    if (!c.plain.empty()) {
      EXPECT_EQ(std::string(text, decimal::WritePlain(shortest, text)), c.plain) << c.magnitude;
    }
    EXPECT_EQ(std::string(text, decimal::WriteExponent(shortest, 2, text)), c.exponent_form) << c.magnitude;
  }
  char text[32];
  EXPECT_EQ(std::string(text, decimal::WriteExponent(decimal::ShortestOf(1.5e-7), 1, text)), "1.5e-7");
}

}  // namespace
