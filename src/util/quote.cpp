/*
 * Turns arbitrary bytes into printable text in one pass from left to right. ASCII bytes are
 * settled directly; anything else goes through the UTF-8 decoder, whose verdict selects between
 * copying the sequence and escaping it.
 */
#include "util/quote.h"

#include "util/utf8.h"

namespace tarmesh::quote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits a fixed number of digits, highest first, keeping leading zeros: 0x85 with four digits
// gives 0085.
void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Writes the escape for a control character below 0x20: a letter for the
// seven classic ones, else two hexadecimal digits.
void append_control(std::string& out, unsigned char c) {
  // The two strings run in parallel: a control's position in the first is its letter's position in
  // the second, so they must keep the same order and length.
  constexpr std::string_view kControls = "\a\b\t\n\v\f\r";
  constexpr std::string_view kLetters = "abtnvfr";
  out.push_back('\\');
  if (const std::size_t at = kControls.find(static_cast<char>(c)); at != std::string_view::npos) {
    out.push_back(kLetters[at]);
    return;
  }
  out.push_back('x');
  append_hex(out, c, 2);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, Escapes escapes) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20) {
        append_control(out, c);
      } else if (c == 0x7F) {
        out += "\\u007f";
      } else if ((c == '"' && escapes.double_quote) || (c == '\\' && escapes.backslash)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(text, i);
    if (!d.valid) {
      // An invalid sequence has size 1, so just this byte is escaped and decoding resumes at the
      // next one.
      out += "\\x";
      append_hex(out, c, 2);
    } else if (utf8::IsPrintable(d.rune)) {
      out.append(text.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      append_hex(out, d.rune, 4);
    } else {
      out += "\\U";
      append_hex(out, d.rune, 8);
    }
    i += d.size;
  }
}

std::string Quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
  return out;
}

}  // namespace tarmesh::quote
