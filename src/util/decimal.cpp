#include "util/decimal.h"

#include <algorithm>
#include <charconv>

// Only the digit generation is used, and the header-only form keeps it inside
// the program: no shared library to load at start.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace decimal {

Shortest ShortestOf(double magnitude) {
  // Dragonbox gives the shortest round-trip digits, the closest ones when
  // several qualify, as an integer without trailing zeros and a power of ten:
  // magnitude = significand x 10^power.
  const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
  Shortest number{};
  number.count = static_cast<int>(
      std::to_chars(number.digits, number.digits + sizeof number.digits, decimal.significand).ptr -
      number.digits);
  number.exponent = decimal.exponent + number.count - 1;
  return number;
}

char* WritePlain(const Shortest& number, char* out) {
  // The decimal point falls after the first `point` digits.
  const int point = number.exponent + 1;
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy_n(number.digits, number.count, out);
  }
  if (point >= number.count) {
    out = std::copy_n(number.digits, number.count, out);
    return std::fill_n(out, point - number.count, '0');
  }
  out = std::copy_n(number.digits, point, out);
  *out++ = '.';
  return std::copy_n(number.digits + point, number.count - point, out);
}

char* WriteExponent(const Shortest& number, int min_exponent_digits, char* out) {
  *out++ = number.digits[0];
  if (number.count > 1) {
    *out++ = '.';
    out = std::copy_n(number.digits + 1, number.count - 1, out);
  }
  *out++ = 'e';
  *out++ = number.exponent < 0 ? '-' : '+';
  const int exponent = number.exponent < 0 ? -number.exponent : number.exponent;
  char digits[4];
  const char* const end = std::to_chars(digits, digits + sizeof digits, exponent).ptr;
  out = std::fill_n(out, std::max(0, min_exponent_digits - static_cast<int>(end - digits)), '0');
  return std::copy(static_cast<const char*>(digits), end, out);
}

}  // namespace decimal
