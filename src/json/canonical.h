// The pieces of the canonical document that the body producer, the reader (which
// sizes the document while it reads) and the tests' whole-document writer share.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/decimal.h"
#include "util/utf8.h"
#include "value/value.h"

namespace tarmesh::json::canonical {

// Bytes that cannot be copied into a string as they are: controls, the quote,
// the backslash, the three HTML-sensitive characters, and every non-ASCII byte
// (it must be checked as UTF-8 and for U+2028/U+2029).
inline constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}();

// The index of the first byte at or after `i` that needs care, or the size.
inline std::size_t skip_plain(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i < n && !kNeedsCare[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Whether a valid two-byte sequence starts at text[i]; checked apart because it
// is the common case of non-ASCII text and needs no full decode.
inline bool is_two_byte_sequence(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  return lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() &&
         (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
}

// The length of the valid multi-byte sequence at text[i] (0x80 or above) that
// is copied as it is, or 0 when it needs the full check (and maybe an escape).
// Two-byte sequences and the common three-byte ones are told apart here
// without a full decode: they are most of the non-ASCII text.
inline std::size_t plain_sequence_size(std::string_view text, std::size_t i) {
  if (is_two_byte_sequence(text, i)) return 2;
  const auto lead = static_cast<unsigned char>(text[i]);
  // E1..EC and EE..EF take any two continuation bytes; E0 and ED have narrower
  // ranges, and E2 holds U+2028 and U+2029: those go the long way.
  if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && lead != 0xE2 && i + 2 < text.size() &&
      (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
    return 3;
  }
  return 0;
}

// The longest escape, and the longest token that is not part of a string: a
// float with its sign ("-1.2345678901234567e-308" is 24 bytes).
inline constexpr std::size_t kLongestEscape = 6;
inline constexpr std::size_t kLongestToken = 32;

// Writes the escape of an ASCII byte that kNeedsCare marks; returns the end.
inline char* write_ascii_escape(unsigned char c, char* out) {
  constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *out++ = static_cast<char>(c);
      return out;
    case '\b':
      *out++ = 'b';
      return out;
    case '\t':
      *out++ = 't';
      return out;
    case '\n':
      *out++ = 'n';
      return out;
    case '\f':
      *out++ = 'f';
      return out;
    case '\r':
      *out++ = 'r';
      return out;
    default:
      // The other controls and < > &, as \u00XX with lower-case hex.
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
      return out;
  }
}

// The length of that escape.
inline std::size_t ascii_escape_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return 6;
  }
}

// The escape that replaces a non-ASCII sequence, or nullptr when the sequence
// is copied as it is: an invalid byte is replaced on its own (d.size is 1; the
// next byte may start a valid sequence), U+2028 and U+2029 are escaped.
inline const char* non_ascii_escape(const utf8::Decoded& d) {
  if (!d.valid) return "\\ufffd";
  if (d.rune == 0x2028) return "\\u2028";
  if (d.rune == 0x2029) return "\\u2029";
  return nullptr;
}

// The length of `text` written as a quoted string.
inline std::uint64_t string_size(std::string_view text) {
  std::uint64_t size = 2;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t plain_end = skip_plain(text, i);
    size += plain_end - i;
    i = plain_end;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      size += ascii_escape_size(c);
      ++i;
    } else if (const std::size_t plain = plain_sequence_size(text, i); plain > 0) {
      size += plain;
      i += plain;
    } else {
      const utf8::Decoded d = utf8::Decode(text, i);
      size += non_ascii_escape(d) != nullptr ? kLongestEscape : d.size;
      i += d.size;
    }
  }
  return size;
}

// Whether a float whose first significant digit stands at 10^`exponent` is
// written with an exponent part rather than plain.
inline bool exponent_form(int exponent) {
  const int point = exponent + 1;  // the decimal point falls after this many digits
  return point > 21 || point <= -6;
}

// Writes a float given by its shortest digits (see value::Value::shortest) in
// its canonical form: plain notation for 1e-6 <= |x| < 1e21, else d.ddde±n.
// Returns the end. The layout is made with copies of fixed size, which cost
// less than copies of the exact length (JSON device 18, bench/RESULTS.md;
// -DTM_DEVICES_OFF=18 copies exact lengths): it may write 31 bytes whatever
// the length (the longest form, "-d.dddddddddddddddde-308", has 24), so a
// comma and the float fit in kLongestToken.
inline char* write_digits(const value::Value::Digits& d, char* out) {
#if defined(TM_DEVICE_OFF_18)
  constexpr bool kFixedCopies = false;
#else
  constexpr bool kFixedCopies = true;
#endif
  if (d.negative) *out++ = '-';
  const int count = decimal::DigitCount(d.significand);
  // The digits, then zeros as far as a plain layout may need them.
  char digits[32];
  if (kFixedCopies) std::memset(digits, '0', sizeof digits);
  decimal::WriteDigits(d.significand, count, digits);
  const int point = d.exponent + 1;  // the decimal point falls after this many digits
  const auto length = [](int n) { return static_cast<std::size_t>(n); };
  if (exponent_form(d.exponent)) {
    out[0] = digits[0];
    int size = 1;
    if (count > 1) {
      out[1] = '.';
      std::memcpy(out + 2, digits + 1, kFixedCopies ? 16 : length(count - 1));
      size = count + 1;
    }
    out[size++] = 'e';
    out[size++] = d.exponent < 0 ? '-' : '+';
    const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
    if (magnitude >= 100) out[size++] = static_cast<char>('0' + magnitude / 100);
    if (magnitude >= 10) out[size++] = static_cast<char>('0' + magnitude / 10 % 10);
    out[size++] = static_cast<char>('0' + magnitude % 10);
    return out + size;
  }
  if (point <= 0) {  // 0.000ddd, with at most five zeros after the point
    static constexpr std::array<char, 8> kLead = {'0', '.', '0', '0', '0', '0', '0', '0'};
    if (!kFixedCopies) {
      std::memcpy(out, kLead.data(), length(2 - point));
      std::memcpy(out + 2 - point, digits, length(count));
      return out + 2 - point + count;
    }
    std::memcpy(out, kLead.data(), kLead.size());
    std::memcpy(out + 2 - point, digits, 16);
    out[2 - point + 16] = digits[16];
    return out + 2 - point + count;
  }
  if (point >= count) {  // ddd000, at most 21 digits
    if (!kFixedCopies) {
      std::memcpy(out, digits, length(count));
      std::memset(out + count, '0', length(point - count));
      return out + point;
    }
    std::memcpy(out, digits, 24);
    return out + point;
  }
  // dd.ddd: at most 16 digits before the point.
  if (!kFixedCopies) {
    std::memcpy(out, digits, length(point));
    out[point] = '.';
    std::memcpy(out + point + 1, digits + point, length(count - point));
    return out + count + 1;
  }
  std::memcpy(out, digits, 16);
  out[point] = '.';
  if (point <= 13) {
    std::memcpy(out + point + 1, digits + point, 16);
  } else {  // at most three digits after the point
    std::memcpy(out + point + 1, digits + point, 4);
  }
  return out + count + 1;
}

// Writes the finite `x` in its canonical form (see write_digits); zero is "0",
// negative zero "-0". Returns the end; needs kLongestToken bytes.
inline char* write_float(double x, char* out) {
  if (x == 0) {
    if (std::signbit(x)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  const decimal::Shape shape = decimal::ShapeOf(std::fabs(x));
  return write_digits({std::signbit(x), shape.significand, shape.exponent}, out);
}

// The length of a float's canonical form from its sign and shortest digits
// (`count` of them, the first at 10^`exponent`), as write_float lays it out.
inline std::uint64_t float_size(bool negative, int count, int exponent) {
  const std::uint64_t sign = negative ? 1 : 0;
  const int point = exponent + 1;
  if (exponent_form(exponent)) {
    const int magnitude = exponent < 0 ? -exponent : exponent;
    const int exponent_digits = magnitude >= 100 ? 3 : magnitude >= 10 ? 2 : 1;
    return sign + static_cast<std::uint64_t>(count + (count > 1 ? 1 : 0) + 2 + exponent_digits);
  }
  if (point <= 0) return sign + static_cast<std::uint64_t>(2 - point + count);
  if (point >= count) return sign + static_cast<std::uint64_t>(point);
  return sign + static_cast<std::uint64_t>(count + 1);
}

// The length of the finite `x`'s canonical form.
inline std::uint64_t float_size(double x) {
  if (x == 0) return std::signbit(x) ? 2 : 1;
  const decimal::Shape shape = decimal::ShapeOf(std::fabs(x));
  return float_size(std::signbit(x), shape.count, shape.exponent);
}

// The length of a scalar's canonical form (texts included, containers not).
// A float must be finite.
inline std::uint64_t scalar_size(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Null:
      return 4;
    case value::Kind::Bool:
      return v.as_bool() ? 4 : 5;
    case value::Kind::Int: {
      const std::int64_t i = v.as_int();
      std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      std::uint64_t size = i < 0 ? 2 : 1;
      for (; magnitude >= 10; magnitude /= 10) ++size;
      return size;
    }
    case value::Kind::Float:
      if (v.has_digits()) {
        const value::Value::Digits d = v.digits();
        return float_size(d.negative, decimal::DigitCount(d.significand), d.exponent);
      }
      return float_size(v.as_float());
    case value::Kind::Text:
      return string_size(v.as_text());
    case value::Kind::List:
    case value::Kind::Map:
      break;
  }
  return 0;
}

}  // namespace tarmesh::json::canonical
