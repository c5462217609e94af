// A command-line option parser: one set of named options, single- or double-dash syntax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flag {

enum class Outcome {
  Parsed,  // options set; `remaining` holds the arguments after them
  Help,    // -h / -help (any dashes, any value): show the usage listing, exit 0
  Bad,     // `message` says what is wrong: show it and the usage listing, exit 2
};

struct ParseResult {
  Outcome outcome = Outcome::Parsed;
  std::string message;                 // for Outcome::Bad, without a line feed
  std::vector<std::string> remaining;  // for Outcome::Parsed
};

// A set of options, each bound to a variable that receives its default when the
// option is registered and its value when the option is parsed.
class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Bool(bool* target, std::string name, bool default_value, std::string usage);
  void Int64(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage);

  // Parses the arguments after the program name. Stops at the first bad argument.
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage listing: "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Int64 };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string default_text;
    std::string usage;
  };

  std::string program_name_;
  std::vector<Option> options_;  // in registration order
};

// Converts a boolean option value: 1 t T TRUE true True / 0 f F FALSE false False.
// Returns false for anything else.
bool ParseBool(std::string_view text, bool* out);

enum class IntError { None, Syntax, Range };
// Converts an integer option value: optional sign; decimal, 0x/0o/0b or leading-0
// octal; single underscores between digits (or after a prefix); signed 64-bit range.
IntError ParseInt64(std::string_view text, std::int64_t* out);

}  // namespace flag
