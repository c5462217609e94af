#include "assembly.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "json/json.h"
#include "util/ascii.h"
#include "util/quote.h"
#include "util/source.h"
#include "util/sys.h"

namespace tarmesh {
namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), ascii::IsDigit);
}

// Whether `value` is one or more ASCII digits and nothing else: ^[0-9]+$.
bool digitCheck(std::string_view value) {
  return !value.empty() && all_digits(value);
}

// Whether `value` is a decimal number without exponent: ^[+-]?([0-9]*[.])?[0-9]+$,
// that is an optional sign, then digits, or digits (maybe none), a full stop
// and digits.
bool floatCheck(std::string_view value) {
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) value.remove_prefix(1);
  const std::size_t point = value.find('.');
  if (point == std::string_view::npos) return digitCheck(value);
  return all_digits(value.substr(0, point)) && digitCheck(value.substr(point + 1));
}

Error out_of_range(std::string_view conversion, std::string_view value) {
  std::string text(conversion);
  text += ": parsing ";
  text += quote::Quoted(value);
  text += ": value out of range";
  return Error(std::move(text));
}

// Converts a value that digitCheck accepted; an error shows it as `shown`.
Result<value::Value> to_integer(std::string_view digits, std::string_view shown) {
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc()) return out_of_range("integer conversion", shown);
  return value::Value::integer(number);
}

// Converts a value that floatCheck accepted to the nearest double. Without an
// exponent, an out-of-range result is an overflow when the whole part has a
// digit other than zero, else an underflow, which becomes a signed zero.
Result<value::Value> to_float(std::string_view text, std::string_view shown) {
  std::string_view number = text;
  // from_chars takes a minus sign but no plus sign.
  if (number.front() == '+') number.remove_prefix(1);
  double result = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), result);
  if (ec == std::errc()) return value::Value::floating(result);

  const bool negative = number.front() == '-';
  if (negative) number.remove_prefix(1);
  const std::string_view whole = number.substr(0, number.find('.'));
  if (whole.find_first_not_of('0') != std::string_view::npos) return out_of_range("float conversion", shown);
  return value::Value::floating(negative ? -0.0 : 0.0);
}

// The typed form of an argument's value: integer, float or text. An error
// shows the value as `shown`.
Result<value::Value> typed_value(value::Record& event, std::string_view text, std::string_view shown) {
  if (digitCheck(text)) return to_integer(text, shown);
  if (floatCheck(text)) return to_float(text, shown);
  return value::Value::text(event.arena().copy(text));
}

// Keeps `names` the fields whose stored value came from a secret: the last
// argument that set a name decides.
void note_origin(std::vector<std::string>& names, std::string_view name, bool secret) {
  const auto at = std::find(names.begin(), names.end(), name);
  if (secret && at == names.end()) names.emplace_back(name);
  if (!secret && at != names.end()) names.erase(at);
}

// The arguments as the log shows them: each secret part replaced by the mask.
std::vector<std::string> masked(const std::vector<std::string>& args,
                                std::span<const flag::ValueOrigin> secrets) {
  std::vector<std::string> shown = args;
  for (const flag::ValueOrigin& secret : secrets) {
    if (secret.arg < shown.size() && secret.offset <= shown[secret.arg].size()) {
      shown[secret.arg].replace(secret.offset, std::string::npos, flag::kMask);
    }
  }
  return shown;
}

}  // namespace

Status Parse_args(value::Record& event, const std::vector<std::string>& args,
                  std::span<const flag::ValueOrigin> secrets, std::vector<std::string>* secret_fields) {
  auto secret = secrets.begin();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view argument(args[i]);
    // The positions come in argument order, so one pass over both finds them.
    while (secret != secrets.end() && secret->arg < i) ++secret;
    const bool from_secret = secret != secrets.end() && secret->arg == i;
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos || equals + 1 == argument.size()) continue;
    const std::string_view text = argument.substr(equals + 1);
    Result<value::Value> typed = typed_value(event, text, from_secret ? flag::kMask : text);
    if (!typed) return std::move(typed).error();
    const std::string_view name = argument.substr(0, equals);
    event.set(name, *typed);
    if (secret_fields != nullptr) note_origin(*secret_fields, name, from_secret);
  }
  return {};
}

Status AssembleEvent(value::Record& event, const std::vector<std::string>& args, logging::Logger& logger,
                     int stdin_fd, std::span<const flag::ValueOrigin> secrets,
                     std::vector<std::string>* secret_fields) {
  struct stat status;
  if (::fstat(stdin_fd, &status) != 0) return Error("stat /dev/stdin: " + sys::ErrorText(errno));
  // Only the file type decides: a terminal or /dev/null means arguments, any
  // other input (pipe, file, socket, directory) holds the JSON event.
  if (S_ISCHR(status.st_mode)) {
    if (secrets.empty()) {
      logger.Debug("getting args", "args", args);
    } else if (logger.Enabled(logging::Level::Debug)) {
      logger.Debug("getting args", "args", masked(args, secrets));
    }
    return Parse_args(event, args, secrets, secret_fields);
  }
  // A regular file is read as a stream too, in chunks through one small
  // buffer, not mapped: copying its bytes costs less than entering each of its
  // pages into the page tables, which a mapping needs once while it is read
  // and again while the document is made from texts that point into it.
  io::FdSource source(stdin_fd, "/dev/stdin");
  return json::ReadRecord(source, event);
}

}  // namespace tarmesh
