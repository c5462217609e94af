// Small ASCII helpers shared by the parsers: byte tests and case mapping that
// ignore the locale, usable in constant expressions.
#pragma once

#include <string>

namespace tarmesh::ascii {

// Whether `c` is one of the decimal digits '0'..'9'.
constexpr bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// `c` in lower case when it is a capital 'A'..'Z'; any other byte unchanged.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with every capital 'A'..'Z' in lower case (host names, cookie
// domains, URL schemes).
inline std::string ToLower(std::string text) {
  for (char& c : text) c = ToLower(c);
  return text;
}

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tarmesh::ascii
