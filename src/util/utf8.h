// UTF-8 decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarmesh::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;     // the code point; kReplacement when !valid
  std::size_t size;  // bytes consumed: the sequence's length, or 1 when !valid
  bool valid;
};

// Decodes the sequence starting at s[pos] (pos < s.size()). A sequence is valid
// only in its shortest form, for a code point up to U+10FFFF that is not a
// surrogate; anything else consumes exactly one byte and is reported invalid.
Decoded Decode(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `rune` (which must be a valid code point).
void Append(std::string& out, char32_t rune);

// Whether a code point is printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space; not controls, formats, other separators,
// private-use, surrogate or unassigned code points.
bool IsPrintable(char32_t rune);

}  // namespace tarmesh::utf8
