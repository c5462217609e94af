// Fuzzes what becomes of a token generator's output: the token is the output
// with its line feeds removed and every other byte kept, in order; as the
// Authorization header it is refused, with a text that does not show it,
// exactly when a control character other than a tab is left; and a header
// that passes is written as one line holding the token with its outer blanks
// trimmed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/auth/perl_token.h"
#include "fuzz_common.h"
#include "http/rules.h"

namespace tarmesh {

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::Text(data, size);
  const std::string token = auth::TokenOfOutput(std::string(output));

  // Byte for byte: the output without its line feeds.
  std::size_t at = 0;
  for (const char c : output) {
    if (c == '\n') continue;
    Check(at < token.size() && token[at] == c, "a byte other than a line feed changed or went", output);
    ++at;
  }
  Check(at == token.size(), "bytes added to the token", output);

  const http::Header header{"Authorization", "Token " + token};
  const Status checked = http::rules::CheckHeader(header);
  const bool control = std::any_of(token.begin(), token.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  Check(checked.ok() == !control, control ? "a control character passes" : "a clean token is refused",
        output);
  if (!checked.ok()) {
    // The text names the header, never its value.
    Check(checked.error().text() == "invalid header field value for \"Authorization\"", "refusal's text",
          checked.error().text());
    return 0;
  }

  const std::vector<std::string> lines = http::rules::ComposeHeaders({header}, http::rules::HopHeaders{});
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("Authorization:"); });
  Check(line != lines.end(), "no Authorization line", output);
  Check(line->find_first_of("\r\n") == std::string::npos, "a line break in the header line", *line);
  std::string value = header.value;
  while (value.back() == ' ' || value.back() == '\t') value.pop_back();
  Check(*line == "Authorization: " + value, "the header line is not the token", *line);
  return 0;
}

}  // namespace tarmesh
