// The two loggers: a levelled key/value logger and the plain fatal line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"
#include "value/value.h"

namespace tarmesh::logging {

// Level numbers; an entry is written when its level is at or above the logger's.
// None and Off only serve as logger levels: None selects Info, Off silences all.
enum class Level : std::int32_t { None = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5, Off = 6 };

// One item of an entry (a key or a value). It only refers to its data, which
// must outlive it; the text form is built when, and only when, the entry is written.
class Arg {
 public:
  enum class Kind { Text, Integer, Unsigned, Error, TextList, Record };

  Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}    // NOLINT: implicit by design
  Arg(const char* text) : kind_(Kind::Text), text_(text) {}         // NOLINT
  Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}  // NOLINT
  template <class I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I>) Arg(I number)
      : kind_(Kind::Integer), integer_(number) {}  // NOLINT
  // Unsigned numbers keep their full range (a size_t above INT64_MAX stays positive).
  template <class I>
  requires(std::is_integral_v<I>&& std::is_unsigned_v<I> && !std::is_same_v<I, bool>) Arg(I number)
      : kind_(Kind::Unsigned), unsigned_(number) {}                                  // NOLINT
  Arg(const tarmesh::Error& error) : kind_(Kind::Error), text_(error.text()) {}      // NOLINT
  Arg(std::span<const std::string> texts) : kind_(Kind::TextList), texts_(texts) {}  // NOLINT
  Arg(const value::Record& record) : kind_(Kind::Record), record_(&record) {}        // NOLINT

  Kind kind() const { return kind_; }
  // Text and Error.
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_integer() const { return unsigned_; }
  std::span<const std::string> texts() const { return texts_; }
  const value::Record& record() const { return *record_; }

 private:
  Kind kind_;
  // Only the member of its kind is set, which keeps an item small.
  union {
    std::string_view text_;
    std::int64_t integer_;
    std::uint64_t unsigned_;
    std::span<const std::string> texts_;
    const value::Record* record_;
  };
};

// A named levelled logger writing each entry with one write(2) to a descriptor,
// so that entries never interleave with other writers' output. Only an entry
// beyond a megabyte (a value as long as a reply) goes out in pieces of about a
// megabyte as it is made, so that it is never copied whole. The program logs
// from one thread only; a logger is not meant to be shared between threads.
class Logger {
 public:
  // `level` 0 selects the default level, Info; 6 or more silences the logger.
  Logger(std::string name, std::int32_t level, int fd = 2);

  // Whether an entry at `level` would be written.
  bool Enabled(Level level) const { return static_cast<std::int32_t>(level) >= level_; }

  // Items alternate key, value, key, value...; an odd last item is a value
  // paired with the key EXTRA_VALUE_AT_END. Below the threshold nothing is built.
  template <class... Items>
  void Debug(std::string_view message, const Items&... items) {
    if (Enabled(Level::Debug)) write(Level::Debug, message, {Arg(items)...});
  }
  template <class... Items>
  void Error(std::string_view message, const Items&... items) {
    if (Enabled(Level::Error)) write(Level::Error, message, {Arg(items)...});
  }

  // Writes the entry if `level` (Trace to Error) is enabled; None and Off
  // entries are never written. A failed write is ignored.
  void Log(Level level, std::string_view message, std::initializer_list<Arg> items);

 private:
  void write(Level level, std::string_view message, std::initializer_list<Arg> items);

  std::string name_;
  std::int32_t level_;
  int fd_;
};

// The text of one entry after its timestamp: " [LEVEL] name: message: k=v...\n".
// `level` must be Trace to Error. Exposed so that the format can be tested without a clock.
std::string FormatEntryBody(Level level, std::string_view name, std::string_view message,
                            std::span<const Arg> items);

// The timestamp that starts a log line, for the given time: local time
// "2006-01-02T15:04:05.000" then "Z" or "+hhmm"/"-hhmm"; milliseconds are cut.
std::string FormatTimestamp(std::int64_t unix_millis);

// The fatal line for `text` at the given time: local "YYYY/MM/DD HH:MM:SS text",
// plus a line feed unless the text ends with one.
std::string FormatFatalLine(std::string_view text, std::int64_t unix_millis);

// Writes the fatal line for `text`, stamped with the time of the call, to `fd`
// with one write; a failed write is ignored. Ending the run is the caller's part.
void WriteFatalLine(int fd, std::string_view text);

}  // namespace tarmesh::logging
