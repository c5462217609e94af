#include "util/decimal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

// Only the digit generation is used, and the header-only form keeps it inside
// the program: no shared library to load at start. The full table of powers of
// ten (about 10 KB) spares Dragonbox rebuilding each entry it needs.
#define FMT_HEADER_ONLY
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

namespace tarmesh::decimal {

namespace {

// "00" to "99", for writing two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The two digits of `n` (below 100).
const char* digit_pair(std::uint32_t n) {
  return &kDigitPairs[std::size_t{2} * n];
}

// Writes the eight digits of `n` (below 10^8, with leading zeros) at `out`.
void write_eight_digits(std::uint32_t n, char* out) {
  const std::uint32_t high = n / 10000;
  const std::uint32_t low = n % 10000;
  std::memcpy(out, digit_pair(high / 100), 2);
  std::memcpy(out + 2, digit_pair(high % 100), 2);
  std::memcpy(out + 4, digit_pair(low / 100), 2);
  std::memcpy(out + 6, digit_pair(low % 100), 2);
}

}  // namespace

Shape ShapeOf(double magnitude) {
  // Dragonbox gives the shortest round-trip digits, the closest ones when
  // several qualify, as an integer without trailing zeros and a power of ten:
  // magnitude = significand x 10^power. At most 17 digits.
  const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
  const int count = DigitCount(decimal.significand);
  return Shape{count, decimal.exponent + count - 1, decimal.significand};
}

Shortest ShortestOf(double magnitude) {
  const Shape shape = ShapeOf(magnitude);
  Shortest number;
  number.count = shape.count;
  number.exponent = shape.exponent;
  WriteDigits(shape.significand, shape.count, number.digits);
  return number;
}

void WriteDigits(std::uint64_t significand, int count, char* out) {
  // The digits from the last: eight at a time in 32-bit arithmetic, then two
  // at a time (to_chars costs more than the digit generation itself here).
  out += count;
  constexpr std::uint64_t kEightDigits = 100000000;
  while (significand >= kEightDigits) {
    out -= 8;
    write_eight_digits(static_cast<std::uint32_t>(significand % kEightDigits), out);
    significand /= kEightDigits;
  }
  auto rest = static_cast<std::uint32_t>(significand);
  while (rest >= 100) {
    out -= 2;
    std::memcpy(out, digit_pair(rest % 100), 2);
    rest /= 100;
  }
  if (rest >= 10) {
    out -= 2;
    std::memcpy(out, digit_pair(rest), 2);
  } else {
    *--out = static_cast<char>('0' + rest);
  }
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

}  // namespace tarmesh::decimal
