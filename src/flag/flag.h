// A command-line option parser: one set of named options, single- or double-dash syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tarmesh::flag {

enum class Outcome {
  Parsed,  // options set; `remaining` holds the arguments after them
  Help,    // -h / -help (any dashes, any value): show the usage listing, exit 0
  Bad,     // `message` says what is wrong: show it and the usage listing, exit 2
};

// Whether an option's value is a secret (a password, a token): the set reports
// where each such value stands, so that its caller can keep it out of sight.
enum class Secrecy { Plain, Secret };

// What stands for a secret value wherever one would otherwise be shown.
inline constexpr std::string_view kMask = "***";

// Where the value of an option came from: argument `arg` (an index into the
// parsed arguments) from byte `offset` on, the text after "=" or the whole next
// argument.
struct ValueOrigin {
  std::string name;
  std::size_t arg = 0;
  std::size_t offset = 0;
  bool secret = false;  // the option was registered as Secrecy::Secret
};

struct ParseResult {
  Outcome outcome = Outcome::Parsed;
  std::string message;                 // for Outcome::Bad, without a line feed
  std::vector<std::string> remaining;  // for Outcome::Parsed
  std::vector<ValueOrigin> values;     // for Outcome::Parsed: every value given, in order
};

// A set of options, each bound to a variable that receives its default when the
// option is registered and its value when the option is parsed.
class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  // Each registers an option and stores its default in `*target`, which must
  // outlive the set. A name is registered once; it is non-empty and neither
  // begins with "-" nor holds "=" (such an option could never be given).
  // A text option may be marked secret (see ValueOrigin and SecretValues).
  void String(std::string* target, std::string name, std::string default_value, std::string usage,
              Secrecy secrecy = Secrecy::Plain);
  void Bool(bool* target, std::string name, bool default_value, std::string usage);
  void Int64(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage);

  // Parses the arguments after the program name, setting the options given; a
  // later occurrence overrides an earlier one. Stops at the first bad argument
  // (Outcome::Bad; targets set before it keep their values) or help request.
  // A bad value spelled like a secret option with its value ("-d -p=x") shows
  // in the message with that value as kMask ("-p=***").
  ParseResult Parse(const std::vector<std::string>& args);

  // Where `args`, which are not parsed (the arguments after the options), hold
  // a secret option's value in a form Parse reads: from the byte after "=" of
  // -name=... or --name=..., or the whole argument after a lone -name or
  // --name (which is then not read as an option itself). In argument order;
  // sets nothing.
  std::vector<ValueOrigin> SecretValues(std::span<const std::string> args) const;

  // The usage listing: "Usage of <program>:" and one entry per option, sorted by
  // name, each line ending in a line feed.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*>;
  struct Option {
    std::string name;
    Target target;
    std::string default_text;  // text unchanged, "true"/"false", or decimal
    bool default_is_zero;      // "", false or 0: the listing shows no default
    std::string usage;
    bool secret;
  };

  void add(std::string name, Target target, std::string default_text, bool default_is_zero, std::string usage,
           bool secret = false);
  const Option* find(std::string_view name) const;
  Status set(const Option& option, std::string_view name, std::optional<std::string_view> attached,
             const std::vector<std::string>& args, std::size_t& next) const;
  std::string shown(std::string_view value) const;
  static void append_entry(std::string& out, const Option& option);

  std::string program_name_;
  std::vector<Option> options_;  // in registration order
};

// Converts a boolean option value: 1 t T TRUE true True / 0 f F FALSE false False.
// Returns false, leaving `*out` alone, for anything else (the empty text too).
bool ParseBool(std::string_view text, bool* out);

enum class IntError { None, Syntax, Range };
// Converts an integer option value: optional sign; decimal, 0x/0o/0b or leading-0
// octal; single underscores between digits (or after a prefix); signed 64-bit range.
// On an error `*out` is left alone: Syntax for a malformed text, Range beyond 64 bits.
IntError ParseInt64(std::string_view text, std::int64_t* out);

// The text of a conversion error: "parse error" or "value out of range".
std::string_view IntErrorText(IntError error);

}  // namespace tarmesh::flag
