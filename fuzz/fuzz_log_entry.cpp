// Fuzzes the log entry's rendering of values. The input's first NUL-separated
// piece is a text value, all pieces a list of texts, and pairs of pieces a
// record of texts. Every entry ends with its only line feed unless a value
// holds one, and then each of the value's lines is a "  | " line of its own; a
// text stands bare exactly when all its bytes lie in "-".."~", else in double
// quotes; no control byte, DEL or broken UTF-8 is left in the escaped text;
// and the escaped text reads back to the value. Only double quotes are escaped
// in a quoted value (none in a value's lines) and backslashes stay, so a value
// with a backslash before one of the escape letters cannot be read back: the
// read-back is checked for the others. A list of texts escapes backslashes
// too and always reads back. A record is written as its mapping text is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "log/log.h"
#include "util/utf8.h"
#include "value/value.h"

namespace tarmesh {
namespace {

using fuzz::Check;
using logging::Arg;

constexpr std::string_view kPrefix = " [INFO]  fuzz: entry:";

std::string Body(const Arg& value) {
  const Arg items[] = {Arg("key"), value};
  const std::string body = logging::FormatEntryBody(logging::Level::Info, "fuzz", "entry", items);
  Check(body.starts_with(kPrefix) && body.ends_with('\n'), "the entry's frame", body);
  return body.substr(kPrefix.size(), body.size() - kPrefix.size() - 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The rune of `digits` lower-case hex digits at text[at], if they are there.
std::optional<char32_t> Hex(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  char32_t rune = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(text[at + i]);
    if (d < 0) return std::nullopt;
    rune = rune * 16 + static_cast<char32_t>(d);
  }
  return rune;
}

// Reads an escaped text back. `quotes`: \" stands for a double quote;
// `backslashes`: \\ for a backslash and any other backslash is wrong (else it
// stands for itself). Dies on a raw control byte, DEL or broken UTF-8.
std::string Unescape(std::string_view text, bool quotes, bool backslashes) {
  constexpr std::string_view kLetters = "abtnvfr";
  constexpr std::string_view kControls = "\a\b\t\n\v\f\r";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    Check(c >= 0x20 && c != 0x7F, "a raw control byte", text);
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::Decode(text, i);
      Check(d.valid, "broken UTF-8 left", text);
      out.append(text.substr(i, d.size));
      i += d.size;
      continue;
    }
    if (c != '\\' || i + 1 == text.size()) {
      Check(c != '\\' || !backslashes, "a lone backslash", text);
      Check(c != '"' || !quotes, "a bare double quote", text);
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const char next = text[i + 1];
    std::optional<char32_t> rune;
    std::size_t length = 0;
    if (const std::size_t at = kLetters.find(next); at != std::string_view::npos) {
      rune = static_cast<unsigned char>(kControls[at]);
      length = 2;
    } else if ((next == '"' && quotes) || (next == '\\' && backslashes)) {
      rune = static_cast<unsigned char>(next);
      length = 2;
    } else if (next == 'x') {
      rune = Hex(text, i + 2, 2);
      length = 4;
      if (rune) {
        out.push_back(static_cast<char>(*rune));  // a byte, not a code point
        i += length;
        continue;
      }
    } else if (next == 'u' || next == 'U') {
      length = next == 'u' ? 6 : 10;
      rune = Hex(text, i + 2, length - 2);
      // Not a code point: the escape the writer makes for none.
      if (rune && (*rune > 0x10FFFF || (*rune >= 0xD800 && *rune <= 0xDFFF))) rune.reset();
    }
    if (!rune) {
      Check(!backslashes, "a backslash that escapes nothing", text);
      out.push_back('\\');
      ++i;
      continue;
    }
    if (*rune < 0x80) {
      out.push_back(static_cast<char>(*rune));
    } else {
      utf8::Append(out, *rune);
    }
    i += length;
  }
  return out;
}

// Whether a backslash of `value` comes before a letter that starts an escape.
bool Ambiguous(std::string_view value) {
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && std::string_view("abtnvfrxuU").find(value[i + 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void CheckText(std::string_view value, const std::string& rest) {
  if (value.empty()) {
    Check(rest == " key=\"\"", "the empty text", rest);
    return;
  }
  if (value.find('\n') == std::string_view::npos) {
    Check(rest.starts_with(" key="), "the key", rest);
    Check(rest.find('\n') == std::string::npos, "a line feed in a one-line value", rest);
    const std::string_view shown = std::string_view(rest).substr(5);
    bool bare = true;
    for (const char c : value) bare = bare && c >= '-' && c <= '~';
    if (bare) {
      Check(shown == value, "a bare text changed", rest);
      return;
    }
    Check(shown.size() >= 2 && shown.front() == '"' && shown.back() == '"', "a text that needs quotes", rest);
    const std::string back = Unescape(shown.substr(1, shown.size() - 2), true, false);
    Check(Ambiguous(value) || back == value, "the quoted text does not read back", rest);
    return;
  }
  Check(rest.starts_with("\n  key=\n") && rest.ends_with("\n  "), "the frame of a value's lines", rest);
  std::string_view lines = std::string_view(rest).substr(8, rest.size() - 10);
  std::string back;
  std::size_t count = 0;
  while (!lines.empty()) {
    Check(lines.starts_with("  | "), "a line of the value without its mark", rest);
    const std::size_t end = lines.find('\n');
    Check(end != std::string_view::npos, "a line of the value without its end", rest);
    if (count++ > 0) back.push_back('\n');
    back += Unescape(lines.substr(4, end - 4), false, false);
    lines.remove_prefix(end + 1);
  }
  std::string_view want = value;
  if (want.ends_with('\n')) want.remove_suffix(1);  // a final line feed adds no line
  if (!want.empty() || count > 0) {
    Check(Ambiguous(value) || back == want, "the value's lines do not read back", rest);
  }
}

void CheckList(std::span<const std::string> texts, const std::string& rest) {
  Check(rest.starts_with(" key=[") && rest.ends_with(']'), "the frame of a list", rest);
  Check(rest.find('\n') == std::string::npos, "a line feed in a list", rest);
  std::string_view items = std::string_view(rest).substr(6, rest.size() - 7);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      Check(items.starts_with(", "), "the list's separator", rest);
      items.remove_prefix(2);
    }
    Check(items.starts_with('"'), "a list item's quote", rest);
    std::size_t end = 1;
    while (end < items.size() && items[end] != '"') end += items[end] == '\\' ? 2 : 1;
    Check(end < items.size(), "a list item's closing quote", rest);
    Check(Unescape(items.substr(1, end - 1), true, true) == texts[i], "a list item does not read back", rest);
    items.remove_prefix(end + 1);
  }
  Check(items.empty(), "more in the list than its items", rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces = fuzz::Arguments(fuzz::Text(data, size));
  const std::string& text = pieces.front();
  const std::string rest = Body(Arg(text));
  CheckText(text, rest);
  if (!text.empty()) Check(Body(Arg(Error(text))) == rest, "an error is not written as its text", rest);

  CheckList(pieces, Body(Arg(std::span<const std::string>(pieces))));

  value::Record record;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    record.set(pieces[i], value::Value::text(record.arena().copy(pieces[i + 1])));
  }
  std::string mapping = "map[";
  for (const value::Member& member : record.members()) {
    if (mapping.size() > 4) mapping.push_back(' ');
    mapping += member.name();
    mapping.push_back(':');
    mapping += member.value.as_text();
  }
  mapping.push_back(']');
  Check(Body(Arg(record)) == Body(Arg(mapping)), "a record is not written as its mapping text", mapping);
  return 0;
}

}  // namespace tarmesh
