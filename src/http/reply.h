// Reads the head of an HTTP/1.1 reply as its bytes arrive and decides how its body is framed (RFC 9112).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/error.h"

namespace tarmesh::http {

// The most bytes of a reply's head: its status lines and field lines, interim
// heads included, and of one line of it (its line end included). A chunked body's
// size lines share the line limit; its trailer fields have a lower one of their own.
inline constexpr std::size_t kMaxReplyHead = std::size_t{256} << 10;
inline constexpr std::size_t kMaxReplyHeaderLine = std::size_t{100} << 10;
inline constexpr std::size_t kMaxTrailerLine = 4000;

struct ReplyHead {
  int status = 0;
  int minor = 1;  // HTTP/1.<minor> as received; 1.2..1.9 are read as 1.1 (RFC 9110 2.5)
  // In order received; values without leading/trailing SP/HTAB; each obs-fold replaced by one SP.
  std::vector<Header> headers;
};

// Collects one line of a head or of a chunked body's framing, holding it to a
// limit as it grows. A line ends in LF, with or without a CR before it; a CR
// anywhere else, a NUL and a line longer than the limit are refused at once.
class LineReader {
 public:
  enum class Got { More, Line, TooLong, BareCr, Nul };

  // Takes bytes off the front of `bytes` up to the end of the line (at most
  // `max` bytes in it, the line end included) or the first refused byte, and
  // adds their count to `used`. Line: the line is complete (see line());
  // More: all of `bytes` went into it.
  Got Take(std::string_view& bytes, std::size_t max, std::size_t& used);
  // The complete line without its line end; Clear starts the next one.
  std::string_view line() const { return text_; }
  // The bytes taken for the current line so far.
  std::size_t size() const { return size_; }
  void Clear();

 private:
  std::string text_;
  std::size_t size_ = 0;  // bytes taken for this line, a CR before its end included
  bool cr_ = false;       // the last byte taken was a CR
};

// The name and trimmed value of a field line (its line end removed); false
// when it is no `token ":" OWS value OWS` with rules::IsFieldValue(value). Shared by
// the head and a chunked body's trailer section.
bool SplitFieldLine(std::string_view line, std::string_view& name, std::string_view& value);

// `text` quoted for an error, cut to its first 64 bytes ("..." after the
// closing quote when cut), so that an error never holds a whole long line.
std::string QuotedCut(std::string_view text);

// Reads the head of a reply as its bytes arrive, interim 1xx heads (not 101) read and dropped.
class HeadReader {
 public:
  // Returns the bytes used: none past the final head's empty line (what follows
  // is the body), none at all once done() or failed().
  std::size_t Feed(std::string_view bytes);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // The cause when failed(): "malformed HTTP response: ..." or the limits' text.
  const std::string& error() const { return error_; }
  // Any byte was fed (a reply had begun).
  bool started() const { return started_; }
  // Valid once done().
  ReplyHead& head() { return head_; }

 private:
  enum class State { Status, FirstField, Field, Done, Failed };

  // Takes a complete line (its line end removed); fails the head when it is malformed.
  void TakeLine(std::string_view line);
  void Fail(std::string cause);

  State state_ = State::Status;
  ReplyHead head_;
  LineReader line_;
  std::size_t total_ = 0;  // head bytes so far, interim heads included
  bool started_ = false;
  std::string error_;
};

struct Framing {
  enum class Kind { None, Length, Chunked, UntilClose };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // for Kind::Length
  bool reusable = true;      // false when the framing itself forbids keeping the connection
};

// How the body of `head`, the reply to a `method` request, is delimited (RFC
// 9112 section 6.3). Fails with `malformed HTTP response: bad Content-Length
// "<values>"` when its Content-Length values are no single decimal length.
Result<Framing> FramingOf(std::string_view method, const ReplyHead& head);

// True when the reply lets the connection be kept: HTTP/1.1 (or later minor) and no "close" token in any
// Connection field.
bool KeepsAlive(const ReplyHead& head);

}  // namespace tarmesh::http
