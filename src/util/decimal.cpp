#include "util/decimal.h"

#include <algorithm>
#include <charconv>

namespace decimal {

Shortest ShortestOf(double magnitude) {
  // The scientific form without a precision has the shortest round-trip
  // digits: "d[.ddd]e±XX". Take the digits and the exponent apart.
  char text[32];
  const char* const end =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
  const char* const e = std::find(static_cast<const char*>(text), end, 'e');
  Shortest number{};
  for (const char* p = text; p != e; ++p) {
    if (*p != '.') number.digits[number.count++] = *p;
  }
  (void)std::from_chars(e + (e[1] == '+' ? 2 : 1), end, number.exponent);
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
