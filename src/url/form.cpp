// Form encoding of request bodies (application/x-www-form-urlencoded).
#include <algorithm>

#include "url/url.h"

namespace tarmesh::url {
namespace {

bool stays_in_form(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes one character for a kept byte or a space and three for any other: "a b&c" becomes
// "a+b%26c". A real plus sign becomes %2B, so it cannot be mistaken for a space.
void append_query_escaped(std::string& out, std::string_view text) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kUpperHex after
    // the shift.
    const auto c = static_cast<unsigned char>(ch);
    if (stays_in_form(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_query_escaped(out, text);
  return out;
}

// Sorts its own copy by the names before escaping. The sort is stable, so fields that share a name
// keep their given order; no fields give an empty string.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  // std::string compares as unsigned bytes, which is the order the form needs.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back('&');
    append_query_escaped(out, fields[i].first);
    out.push_back('=');
    append_query_escaped(out, fields[i].second);
  }
  return out;
}

}  // namespace tarmesh::url
