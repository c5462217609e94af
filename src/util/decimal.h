// Shortest decimal digits of a double and their layout in plain or exponent notation.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarmesh::decimal {

// The fewest significant digits that read back as the same double (the
// closest such digits when there is a choice), and the decimal exponent:
// magnitude = d.ddd... x 10^exponent.
struct Shortest {
  char digits[17];
  int count;
  int exponent;
};

// `magnitude` must be finite and greater than zero.
Shortest ShortestOf(double magnitude);

// The number of decimal digits of `n` (1 for 0): the bit length gives it to
// within one, a power of ten settles it.
inline int DigitCount(std::uint64_t n) {
  static constexpr auto kPowers = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& p : powers) {
      p = power;
      power *= 10;
    }
    return powers;
  }();
  // 1233 / 4096 is just above log10(2).
  const auto guess = static_cast<std::size_t>((std::bit_width(n) * 1233) >> 12);
  return static_cast<int>(guess) + (n >= kPowers[guess] ? 1 : 0) + (n == 0 ? 1 : 0);
}

// Writes the `count` digits of `n` (count is DigitCount(n)) at `out`.
void WriteDigits(std::uint64_t n, int count, char* out);

// How many shortest digits `magnitude` has and the exponent of the first, as
// ShortestOf gives them, without writing the digits out (to size a layout),
// and the digits as one number (no trailing zeros).
struct Shape {
  int count;
  int exponent;
  std::uint64_t significand;
};
Shape ShapeOf(double magnitude);

// Writes the digits in plain notation ("0.000123", "1500", "2.5") and returns
// the end. Needs room for count + |exponent| + 2 bytes.
char* WritePlain(const Shortest& number, char* out);

// Writes "d[.ddd]e" and the exponent with its sign and at least
// `min_exponent_digits` digits ("1e+21", "1.5e-07" with 2). Returns the end;
// needs at most 25 bytes.
char* WriteExponent(const Shortest& number, int min_exponent_digits, char* out);

}  // namespace tarmesh::decimal
