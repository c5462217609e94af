#include "flag/flag.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "util/quote.h"

namespace tarmesh::flag {

namespace {

constexpr std::string_view kParseError = "parse error";

// The value of a digit in bases up to 36 ("0"-"9", then letters of either
// case from 10), or a value no base reaches for any other byte.
unsigned digit_value(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= '0' && byte <= '9') return byte - '0';
  const unsigned lower = byte | 0x20u;
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 36;
}

// The base of an unsigned integer text and its digits after the base prefix.
struct Digits {
  unsigned base;
  std::string_view text;
  bool led;  // a prefix or a digit precedes `text`, so it may start with "_"
};

// "0" and a base letter form a prefix only when at least one character follows
// them; any other leading "0" makes the number octal and is a digit itself.
Digits split_base(std::string_view text) {
  if (text.size() >= 3 && text[0] == '0') {
    switch (text[1] | 0x20) {
      case 'b':
        return {2, text.substr(2), true};
      case 'o':
        return {8, text.substr(2), true};
      case 'x':
        return {16, text.substr(2), true};
      default:
        break;
    }
  }
  if (!text.empty() && text[0] == '0') return {8, text.substr(1), true};
  return {10, text, false};
}

// Whether every "_" stands after a digit (or the prefix) and before a digit.
// Called once the scan has found only digits and underscores.
bool underscores_well_placed(const Digits& digits) {
  bool after_digit = digits.led;
  for (const char c : digits.text) {
    if (c != '_') {
      after_digit = true;
    } else if (after_digit) {
      after_digit = false;
    } else {
      return false;
    }
  }
  return after_digit;
}

// Converts an unsigned integer text into 64 bits. The first digit that makes
// the value exceed 64 bits ends the scan with Range, even if the text is
// malformed further on; misplaced underscores are only noticed after the scan.
IntError parse_unsigned(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return IntError::Syntax;
  const Digits digits = split_base(text);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool underscores = false;
  for (const char c : digits.text) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const unsigned digit = digit_value(c);
    if (digit >= digits.base) return IntError::Syntax;
    if (value > (kMax - digit) / digits.base) return IntError::Range;
    value = value * digits.base + digit;
  }
  if (underscores && !underscores_well_placed(digits)) return IntError::Syntax;
  *out = value;
  return IntError::None;
}

ParseResult bad(std::string message) {
  return {Outcome::Bad, std::move(message), {}, {}};
}

// How Parse reads one argument.
struct Spelling {
  enum class Kind {
    NotOption,  // a lone "-", an empty argument or anything without a dash
    End,        // "--": the options end here
    Bad,        // a third dash or "=" right after the dashes
    Option,
  };
  Kind kind = Kind::NotOption;
  std::string_view name;                     // Option: without the dashes and the value
  std::optional<std::string_view> attached;  // Option: the text after "=", if any
  std::size_t value_offset = 0;              // where `attached` starts in the argument
};

Spelling spell(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) return {Spelling::Kind::End, {}, {}, 0};
    dashes = 2;
  }
  std::string_view name = arg.substr(dashes);
  if (name[0] == '-' || name[0] == '=') return {Spelling::Kind::Bad, {}, {}, 0};
  const std::size_t equals = name.find('=');
  if (equals == std::string_view::npos) return {Spelling::Kind::Option, name, {}, 0};
  return {Spelling::Kind::Option, name.substr(0, equals), name.substr(equals + 1), dashes + equals + 1};
}

}  // namespace

bool ParseBool(std::string_view text, bool* out) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    *out = true;
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    *out = false;
    return true;
  }
  return false;
}

IntError ParseInt64(std::string_view text, std::int64_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  if (const IntError error = parse_unsigned(text, &magnitude); error != IntError::None) return error;

  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return IntError::Range;
  // Negating in unsigned arithmetic reaches the lowest value without overflow.
  *out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return IntError::None;
}

std::string_view IntErrorText(IntError error) {
  switch (error) {
    case IntError::None:
      return "";
    case IntError::Syntax:
      return kParseError;
    case IntError::Range:
      return "value out of range";
  }
  return "";
}

void FlagSet::String(std::string* target, std::string name, std::string default_value, std::string usage,
                     Secrecy secrecy) {
  *target = default_value;
  const bool zero = default_value.empty();
  add(std::move(name), target, std::move(default_value), zero, std::move(usage), secrecy == Secrecy::Secret);
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  add(std::move(name), target, default_value ? "true" : "false", !default_value, std::move(usage));
}

void FlagSet::Int64(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage) {
  *target = default_value;
  add(std::move(name), target, std::to_string(default_value), default_value == 0, std::move(usage));
}

void FlagSet::add(std::string name, Target target, std::string default_text, bool default_is_zero,
                  std::string usage, bool secret) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  assert(find(name) == nullptr);
  options_.push_back(
      {std::move(name), target, std::move(default_text), default_is_zero, std::move(usage), secret});
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    const Spelling spelling = spell(arg);
    // Anything but an option is the first remaining argument.
    if (spelling.kind == Spelling::Kind::NotOption) break;
    if (spelling.kind == Spelling::Kind::End) {
      ++next;  // "--" ends the options and is not a remaining argument
      break;
    }
    if (spelling.kind == Spelling::Kind::Bad) return bad("bad flag syntax: " + arg);
    const std::size_t option_arg = next++;

    const Option* option = find(spelling.name);
    if (option == nullptr) {
      if (spelling.name == "h" || spelling.name == "help") return {Outcome::Help, {}, {}, {}};
      return bad("flag provided but not defined: -" + std::string(spelling.name));
    }
    if (Status set_status = set(*option, spelling.name, spelling.attached, args, next); !set_status) {
      return bad(set_status.error().text());
    }
    if (spelling.attached) {
      result.values.push_back(
          {std::string(spelling.name), option_arg, spelling.value_offset, option->secret});
    } else if (next > option_arg + 1) {
      result.values.push_back({std::string(spelling.name), option_arg + 1, 0, option->secret});
    }
  }
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::vector<ValueOrigin> FlagSet::SecretValues(std::span<const std::string> args) const {
  std::vector<ValueOrigin> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Spelling spelling = spell(args[i]);
    if (spelling.kind != Spelling::Kind::Option) continue;
    const Option* option = find(spelling.name);
    if (option == nullptr || !option->secret) continue;
    if (spelling.attached) {
      found.push_back({std::string(spelling.name), i, spelling.value_offset, true});
    } else if (i + 1 < args.size()) {
      // Parse would take the next argument whatever it holds.
      ++i;
      found.push_back({std::string(spelling.name), i, 0, true});
    }
  }
  return found;
}

// A bad value in quotes, as an error shows it. A value spelled like a secret
// option with its own value ("-d -p=x": -d took "-p=x") is most likely a
// misplaced one, so the part after "=" is masked.
std::string FlagSet::shown(std::string_view value) const {
  const Spelling spelling = spell(value);
  if (spelling.kind == Spelling::Kind::Option && spelling.attached) {
    if (const Option* option = find(spelling.name); option != nullptr && option->secret) {
      return quote::Quoted(std::string(value.substr(0, spelling.value_offset)) + std::string(kMask));
    }
  }
  return quote::Quoted(value);
}

// Sets one option from its attached value or, for a non-boolean option without
// one, from the next argument (consumed whatever it holds).
Status FlagSet::set(const Option& option, std::string_view name, std::optional<std::string_view> attached,
                    const std::vector<std::string>& args, std::size_t& next) const {
  if (bool* const* flag = std::get_if<bool*>(&option.target)) {
    // A boolean option never takes the next argument: "-q false" leaves "false".
    bool value = true;
    if (attached && !ParseBool(*attached, &value)) {
      return Error("invalid boolean value " + shown(*attached) + " for -" + std::string(name) + ": " +
                   std::string(kParseError));
    }
    **flag = value;
    return {};
  }

  if (!attached) {
    if (next == args.size()) return Error("flag needs an argument: -" + std::string(name));
    attached = args[next++];
  }
  if (std::string* const* text = std::get_if<std::string*>(&option.target)) {
    (*text)->assign(*attached);
    return {};
  }
  std::int64_t number = 0;
  if (const IntError error = ParseInt64(*attached, &number); error != IntError::None) {
    return Error("invalid value " + shown(*attached) + " for flag -" + std::string(name) + ": " +
                 std::string(IntErrorText(error)));
  }
  *std::get<std::int64_t*>(option.target) = number;
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_name_ + ":\n";
  for (const Option* option : sorted) append_entry(out, *option);
  return out;
}

// One entry: "  -name", the type word of a non-boolean option, then the usage
// text on the same line after a tab when the head is short (a one-letter
// boolean), else on the next line; then the default unless it is the zero value.
void FlagSet::append_entry(std::string& out, const Option& option) {
  const std::size_t start = out.size();
  out += "  -";
  out += option.name;
  if (std::holds_alternative<std::string*>(option.target)) out += " string";
  if (std::holds_alternative<std::int64_t*>(option.target)) out += " int";
  out += out.size() - start <= 4 ? "\t" : "\n    \t";

  // Continuation lines of a usage text stay indented under its first line.
  for (const char c : option.usage) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }

  if (!option.default_is_zero) {
    out += " (default ";
    if (std::holds_alternative<std::string*>(option.target)) {
      out += quote::Quoted(option.default_text);
    } else {
      out += option.default_text;
    }
    out += ')';
  }
  out += '\n';
}

}  // namespace tarmesh::flag
