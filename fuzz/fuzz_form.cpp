// Fuzzes the form encoder. The input's NUL-separated pieces are alternately
// names and values. The encoded form holds only letters, digits, "-._~" and
// the "+", "%XX", "&" and "=" it makes; a plain decoder gives back every field
// byte for byte, sorted by name with fields of one name in their first order;
// and QueryEscape of the whole input decodes back to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "url/url.h"

namespace tarmesh {
namespace {

using fuzz::Check;
using Fields = std::vector<std::pair<std::string, std::string>>;

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int UpperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the encoder writes
}

// Decodes one escaped name or value, dying on anything the encoder would not write.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      Check(i + 2 < text.size(), "a cut escape", text);
      const int high = UpperHex(text[i + 1]);
      const int low = UpperHex(text[i + 2]);
      Check(high >= 0 && low >= 0, "not an escape in upper-case hex", text);
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      Check(!Unreserved(static_cast<char>(byte)) && byte != ' ', "an escaped byte that may stand bare", text);
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      Check(Unreserved(c), "a byte left unescaped", text);
      out.push_back(c);
    }
  }
  return out;
}

Fields Decode(std::string_view form) {
  Fields fields;
  if (form.empty()) return fields;
  for (;;) {
    const std::size_t amp = form.find('&');
    const std::string_view field = form.substr(0, amp);
    const std::size_t equals = field.find('=');
    Check(equals != std::string_view::npos, "a field without \"=\"", field);
    fields.emplace_back(Unescape(field.substr(0, equals)), Unescape(field.substr(equals + 1)));
    if (amp == std::string_view::npos) break;
    form.remove_prefix(amp + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  Check(Unescape(url::QueryEscape(input)) == input, "QueryEscape does not decode back", input);

  const std::vector<std::string> pieces = fuzz::Arguments(input);
  Fields fields;
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    fields.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : std::string());
  }
  if (input.empty()) fields.clear();  // also the form of no fields at all
  Fields want = fields;
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  const std::string form = url::EncodeForm(fields);
  Check(Decode(form) == want, "the form does not decode to its sorted fields", form);
  return 0;
}

}  // namespace tarmesh
