/*
 * Converts between UTF-8 bytes and code points and classifies code points as printable. Decoding
 * works out the length from the lead byte, gathers six bits from each continuation byte, and
 * checks the finished value last.
 */
#include "util/utf8.h"

#include <algorithm>
#include <iterator>

namespace tarmesh::utf8 {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The binary search in IsPrintable needs these ranges sorted and free of overlaps.
constexpr Range kNonPrintable[] = {
#include "util/unicode_print_table.inc"
};

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Decoded Decode(std::string_view s, std::size_t pos) {
  constexpr Decoded kInvalid{kReplacement, 1, false};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t size;
  char32_t rune;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and leads above F4 only values past U+10FFFF, so
  // they fall through to invalid.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, rune = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, rune = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, rune = lead & 0x07u, min = 0x10000;
  } else {
    return kInvalid;
  }
  // Must precede the loop, which reads the following bytes without a bounds check.
  if (s.size() - pos < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    if (!is_continuation(byte(i))) return kInvalid;
    rune = (rune << 6) | (byte(i) & 0x3Fu);
  }
  // The minimum catches longer forms the lead byte cannot reveal: E0 80 AF yields 0x2F, below
  // 0x800. Likewise ED A0 80 yields the surrogate 0xD800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, size, true};
}

void Append(std::string& out, char32_t rune) {
  auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  // Finds the first range that starts after the code point, so the one before it is the sole range
  // that could contain it.
  auto after = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), rune,
                                [](char32_t r, const Range& range) { return r < range.first; });
  if (after == std::begin(kNonPrintable)) return true;
  return rune > std::prev(after)->last;
}

}  // namespace tarmesh::utf8
