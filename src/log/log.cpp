#include "log/log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include <unistd.h>

#include "util/decimal.h"
#include "util/quote.h"
#include "util/sys.h"

namespace tarmesh::logging {
namespace {

constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- Time ----------------------------------------------------------------

struct LocalTime {
  std::tm fields{};
  int millis = 0;
};

// The local time of `unix_millis`; times before 1970 keep their milliseconds
// positive. A time the C library cannot represent leaves the fields zero.
LocalTime local_time(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  LocalTime local;
  local.millis = static_cast<int>(millis);
  const auto t = static_cast<std::time_t>(seconds);
  if (::localtime_r(&t, &local.fields) == nullptr) local.fields = std::tm{};
  return local;
}

// Appends `value` in decimal with leading zeros up to `width` digits.
void append_padded(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;  // the values here are calendar fields, far from INT64_MIN
  }
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) out.push_back('0');
  out.append(digits, end);
}

// Appends "YYYY<sep>MM<sep>DD".
void append_date(std::string& out, const std::tm& fields, char separator) {
  append_padded(out, std::int64_t{fields.tm_year} + 1900, 4);
  out.push_back(separator);
  append_padded(out, fields.tm_mon + 1, 2);
  out.push_back(separator);
  append_padded(out, fields.tm_mday, 2);
}

// Appends "HH:MM:SS".
void append_clock(std::string& out, const std::tm& fields) {
  append_padded(out, fields.tm_hour, 2);
  out.push_back(':');
  append_padded(out, fields.tm_min, 2);
  out.push_back(':');
  append_padded(out, fields.tm_sec, 2);
}

// Appends "Z" for a zero offset from UTC, else "+hhmm" or "-hhmm" (seconds of
// historical offsets are dropped).
void append_offset(std::string& out, long offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset_seconds < 0 ? '-' : '+');
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  append_padded(out, minutes / 60, 2);
  append_padded(out, minutes % 60, 2);
}

void append_timestamp(std::string& out, std::int64_t unix_millis) {
  const LocalTime local = local_time(unix_millis);
  append_date(out, local.fields, '-');
  out.push_back('T');
  append_clock(out, local.fields);
  out.push_back('.');
  append_padded(out, local.millis, 3);
  append_offset(out, local.fields.tm_gmtoff);
}

// ---- Values ----------------------------------------------------------------

template <class N>
void append_decimal(std::string& out, N number) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// Lays out the shortest round-trip digits of `number`: exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or 6 or more,
// plain form otherwise ("0.0001", "123456", "-0").
void append_float(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number < 0 ? "-Inf" : "+Inf";
    return;
  }
  char text[32];
  char* end = text;
  if (std::signbit(number)) {
    *end++ = '-';
    number = -number;
  }
  if (number == 0) {
    *end++ = '0';
  } else {
    const decimal::Shortest shortest = decimal::ShortestOf(number);
    end = shortest.exponent < -4 || shortest.exponent >= 6 ? decimal::WriteExponent(shortest, 2, end)
                                                           : decimal::WritePlain(shortest, end);
  }
  out.append(text, end);
}

// One list or map being written, and how far.
struct OpenContainer {
  const value::Value* items;
  const value::Member* members;
  std::size_t next;
  std::size_t size;
  bool is_map;
};

void append_scalar(std::string& out, const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Null:
      out += "<nil>";
      return;
    case value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case value::Kind::Int:
      append_decimal(out, v.as_int());
      return;
    case value::Kind::Float:
      append_float(out, v.as_float());
      return;
    case value::Kind::Text:
      out += v.as_text();
      return;
    case value::Kind::List:
    case value::Kind::Map:
      return;  // containers are opened by the caller
  }
}

// Appends the value in the mapping form: "map[k:v k:v]", lists "[a b]", texts
// bare. Nesting is followed with an explicit stack, so depth costs heap, not
// call stack.
void append_value(std::string& out, const value::Value& root) {
  std::vector<OpenContainer> open;
  const value::Value* current = &root;
  while (current != nullptr) {
    if (current->kind() == value::Kind::List) {
      out.push_back('[');
      const auto items = current->as_list();
      open.push_back({items.data(), nullptr, 0, items.size(), false});
    } else if (current->kind() == value::Kind::Map) {
      out += "map[";
      const auto members = current->as_map();
      open.push_back({nullptr, members.data(), 0, members.size(), true});
    } else {
      append_scalar(out, *current);
    }
    // Move to the next value: close finished containers, then step into the
    // next item of the innermost one still open.
    current = nullptr;
    while (current == nullptr && !open.empty()) {
      OpenContainer& top = open.back();
      if (top.next == top.size) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(' ');
      if (top.is_map) {
        const value::Member& member = top.members[top.next];
        out += member.name();
        out.push_back(':');
        current = &member.value;
      } else {
        current = &top.items[top.next];
      }
      ++top.next;
    }
  }
}

void append_record(std::string& out, const value::Record& record) {
  if (record.is_null()) {
    out += "map[]";
    return;
  }
  append_value(out, record.as_value());
}

// "[" + each text in double quotes with every escape + "]", joined by ", ".
void append_text_list(std::string& out, std::span<const std::string> texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('"');
    quote::AppendEscaped(out, texts[i]);
    out.push_back('"');
  }
  out.push_back(']');
}

// The item's text with no quoting at all, as keys are written.
void append_plain(std::string& out, const Arg& item) {
  switch (item.kind()) {
    case Arg::Kind::Text:
    case Arg::Kind::Error:
      out += item.text();
      return;
    case Arg::Kind::Integer:
      append_decimal(out, item.integer());
      return;
    case Arg::Kind::Unsigned:
      append_decimal(out, item.unsigned_integer());
      return;
    case Arg::Kind::TextList:
      append_text_list(out, item.texts());
      return;
    case Arg::Kind::Record:
      append_record(out, item.record());
      return;
  }
}

// ---- Long values ---------------------------------------------------------

// An entry that grows past this while it is made is written out this far,
// and goes on in pieces of about this size; a shorter one goes out whole.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// A long text is appended this much at a time, so that an entry in the making
// never holds more than kPiece and one slice escaped.
constexpr std::size_t kSlice = std::size_t{64} << 10;

// Where an entry goes while it is made: to the logger's descriptor whenever it
// has grown past kPiece, so that a value of any length (a reply's error text)
// is never copied whole; or, with no descriptor, nowhere until it is done.
class Spill {
 public:
  explicit Spill(int fd) : fd_(fd) {}
  // Writes the entry made so far if it has grown past kPiece.
  void operator()(std::string& out) {
    if (fd_ >= 0 && out.size() >= kPiece) Write(out);
  }
  // Writes the entry made so far, which then starts empty.
  void Write(std::string& out) {
    // After a failed write the rest of the entry is dropped.
    if (ok_) ok_ = sys::WriteAll(fd_, out);
    out.clear();
  }

 private:
  int fd_;
  bool ok_ = true;
};

// Where to cut `text` at about `at` without splitting a character: before the
// byte at `at`, or before the start of the UTF-8 sequence it continues. Four
// continuation bytes in a row are no sequence: the last stands alone.
std::size_t cut_between_characters(std::string_view text, std::size_t at) {
  for (std::size_t back = 0; back < 4 && back < at; ++back) {
    if ((static_cast<unsigned char>(text[at - back]) & 0xC0) != 0x80) return at - back;
  }
  return at;
}

// Appends `text` through `append` (which copies or escapes it) a slice at a
// time, spilling after each. A slice ends between characters, so it comes out
// as the text would whole.
template <class Append>
void append_sliced(std::string& out, std::string_view text, Spill& spill, Append append) {
  while (text.size() > kSlice) {
    const std::size_t cut = cut_between_characters(text, kSlice);
    append(out, text.substr(0, cut));
    spill(out);
    text.remove_prefix(cut);
  }
  append(out, text);
}

void append_bare(std::string& out, std::string_view text) {
  out += text;
}

void append_escaped_quoted(std::string& out, std::string_view text) {
  quote::AppendEscaped(out, text, {.double_quote = true, .backslash = false});
}

void append_escaped_line(std::string& out, std::string_view text) {
  quote::AppendEscaped(out, text, {.double_quote = false, .backslash = false});
}

// ---- Entries --------------------------------------------------------------

// Texts whose bytes all lie in '-'..'~' stand bare; anything else is quoted.
bool needs_quotes(std::string_view text) {
  for (const char c : text) {
    if (c < '-' || c > '~') return true;  // char may be signed: bytes >= 0x80 are negative
  }
  return false;
}

// " key=" for a value that is written as it is.
void append_key(std::string& out, const Arg& key) {
  out.push_back(' ');
  append_plain(out, key);
  out.push_back('=');
}

// "\n  key=\n", then "  | line\n" per line (a final line feed adds none), then "  ".
void append_multiline_pair(std::string& out, const Arg& key, std::string_view text, Spill& spill) {
  out += "\n  ";
  append_plain(out, key);
  out += "=\n";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += "  | ";
    append_sliced(out, line, spill, append_escaped_line);
    out.push_back('\n');
    spill(out);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  out += "  ";
}

// A text-like value (text, error, mapping form): bare, quoted or multi-line.
void append_text_pair(std::string& out, const Arg& key, std::string_view text, Spill& spill) {
  if (text.find('\n') != std::string_view::npos) {
    append_multiline_pair(out, key, text, spill);
    return;
  }
  append_key(out, key);
  if (!needs_quotes(text)) {
    append_sliced(out, text, spill, append_bare);
    return;
  }
  out.push_back('"');
  append_sliced(out, text, spill, append_escaped_quoted);
  out.push_back('"');
}

void append_pair(std::string& out, const Arg& key, const Arg& value, Spill& spill) {
  switch (value.kind()) {
    case Arg::Kind::Text:
      if (value.text().empty()) {
        append_key(out, key);
        out += "\"\"";
        return;
      }
      append_text_pair(out, key, value.text(), spill);
      return;
    case Arg::Kind::Error:
      append_text_pair(out, key, value.text(), spill);
      return;
    case Arg::Kind::Record: {
      std::string text;
      append_record(text, value.record());
      append_text_pair(out, key, text, spill);
      return;
    }
    case Arg::Kind::Integer:
    case Arg::Kind::Unsigned:
    case Arg::Kind::TextList:
      append_key(out, key);
      append_plain(out, value);
      return;
  }
}

std::string_view label(Level level) {
  switch (level) {
    case Level::Trace:
      return "[TRACE]";
    case Level::Debug:
      return "[DEBUG]";
    case Level::Info:
      return "[INFO] ";
    case Level::Warn:
      return "[WARN] ";
    case Level::Error:
      return "[ERROR]";
    case Level::None:
    case Level::Off:
      break;
  }
  return "";
}

bool is_entry_level(Level level) {
  return level >= Level::Trace && level <= Level::Error;
}

void append_entry_body(std::string& out, Level level, std::string_view name, std::string_view message,
                       std::span<const Arg> items, Spill& spill) {
  out.push_back(' ');
  out += label(level);
  out.push_back(' ');
  out += name;
  out += ": ";
  out += message;
  if (!items.empty()) out.push_back(':');
  std::size_t i = 0;
  for (; i + 1 < items.size(); i += 2) append_pair(out, items[i], items[i + 1], spill);
  if (i < items.size()) append_pair(out, Arg(kExtraValueKey), items[i], spill);
  out.push_back('\n');
}

}  // namespace

Logger::Logger(std::string name, std::int32_t level, int fd)
    : name_(std::move(name)), level_(level == 0 ? static_cast<std::int32_t>(Level::Info) : level), fd_(fd) {}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Arg> items) {
  if (is_entry_level(level) && Enabled(level)) write(level, message, items);
}

void Logger::write(Level level, std::string_view message, std::initializer_list<Arg> items) {
  std::string line;
  line.reserve(64 + name_.size() + message.size());
  // Nobody could be told of a failed write: the log is where failures go.
  Spill spill(fd_);
  append_timestamp(line, now_millis());
  append_entry_body(line, level, name_, message, {items.begin(), items.size()}, spill);
  spill.Write(line);
}

std::string FormatEntryBody(Level level, std::string_view name, std::string_view message,
                            std::span<const Arg> items) {
  std::string out;
  Spill nowhere(-1);
  append_entry_body(out, level, name, message, items, nowhere);
  return out;
}

std::string FormatTimestamp(std::int64_t unix_millis) {
  std::string out;
  append_timestamp(out, unix_millis);
  return out;
}

std::string FormatFatalLine(std::string_view text, std::int64_t unix_millis) {
  const LocalTime local = local_time(unix_millis);
  std::string line;
  line.reserve(21 + text.size());
  append_date(line, local.fields, '/');
  line.push_back(' ');
  append_clock(line, local.fields);
  line.push_back(' ');
  line += text;
  if (!text.ends_with('\n')) line.push_back('\n');
  return line;
}

void WriteFatalLine(int fd, std::string_view text) {
  // Nobody could be told of a failed write: this line is the report.
  (void)sys::WriteAll(fd, FormatFatalLine(text, now_millis()));
}

}  // namespace tarmesh::logging
