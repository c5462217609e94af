// Fuzzes the typing of name=value arguments. The input's NUL-separated pieces
// are the arguments. Each stored field must be what a plain model of the rules
// gives: all digits an integer of that value (in range), an optional sign and
// a decimal number a float equal to what strtod makes of it (finite), anything
// else the text byte for byte; arguments without "=" or with an empty value
// skipped; the last field of a name kept; and the first number out of range
// ends it with its error text word for word, the fields before it stored.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assembly.h"
#include "fuzz_common.h"
#include "util/quote.h"
#include "value/value.h"

namespace tarmesh {
namespace {

using fuzz::Check;
using value::Kind;

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ^[+-]?([0-9]*[.])?[0-9]+$
bool Decimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const std::size_t point = s.find('.');
  if (point == std::string_view::npos) return Digits(s);
  return (point == 0 || Digits(s.substr(0, point))) && Digits(s.substr(point + 1));
}

struct Want {
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double floating = 0;
  std::string text;
};

// What the value should become, or the error it should end the arguments with.
Result<Want> Model(const std::string& value) {
  const auto out_of_range = [&](const char* conversion) {
    return Error(std::string(conversion) + ": parsing " + quote::Quoted(value) + ": value out of range");
  };
  Want want;
  if (Digits(value)) {
    std::uint64_t number = 0;
    for (const char c : value) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (number > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10)
        return out_of_range("integer conversion");
      number = number * 10 + digit;
    }
    want.kind = Kind::Int;
    want.integer = static_cast<std::int64_t>(number);
    return want;
  }
  if (Decimal(value)) {
    const double number = std::strtod(value.c_str(), nullptr);
    if (std::isinf(number)) return out_of_range("float conversion");
    want.kind = Kind::Float;
    want.floating = number;
    return want;
  }
  want.kind = Kind::Text;
  want.text = value;
  return want;
}

bool Same(const value::Value& got, const Want& want) {
  if (got.kind() != want.kind) return false;
  switch (want.kind) {
    case Kind::Int:
      return got.as_int() == want.integer;
    case Kind::Float: {
      const double a = got.as_float();
      return std::memcmp(&a, &want.floating, sizeof a) == 0;  // -0 is not 0
    }
    case Kind::Text:
      return got.as_text() == want.text;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = fuzz::Arguments(fuzz::Text(data, size));
  value::Record event;
  const Status status = Parse_args(event, args);

  std::map<std::string, Want> fields;
  std::string error;
  for (const std::string& arg : args) {
    const std::size_t equals = arg.find('=');
    if (equals == std::string::npos || equals + 1 == arg.size()) continue;
    Result<Want> want = Model(arg.substr(equals + 1));
    if (!want) {
      error = want.error().text();
      break;
    }
    fields[arg.substr(0, equals)] = std::move(*want);
  }
  Check(status.ok() == error.empty(), status.ok() ? "an out-of-range number passes" : "a wrong error",
        status.ok() ? error : status.error().text());
  if (!status.ok())
    Check(status.error().text() == error, "error text", status.error().text() + " for " + error);

  Check(event.members().size() == fields.size(), "fields stored", std::to_string(event.members().size()));
  for (const value::Member& member : event.members()) {
    const auto want = fields.find(std::string(member.name()));
    Check(want != fields.end(), "a field no argument gives", member.name());
    Check(Same(member.value, want->second), "a value of the wrong kind or value", member.name());
  }
  return 0;
}

}  // namespace tarmesh
