// Reads a chunked reply body (RFC 9112 section 7.1) as its bytes arrive, handing out the chunk data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace tarmesh::http {

// The only check of a chunked body's framing: every size line, extension,
// line end and trailer field is held to the grammar and its lines to their
// limits. Chunk data goes straight to the caller; between calls it keeps no
// more than the framing line it is in the middle of.
class Dechunker {
 public:
  // `max_line` bytes at most in a chunk's size line, `max_trailer_line` in a
  // trailer field line, line ends included.
  Dechunker(std::size_t max_line = kMaxReplyHeaderLine, std::size_t max_trailer_line = kMaxTrailerLine)
      : max_line_(max_line), max_trailer_line_(max_trailer_line) {}

  // Takes bytes of the framed body, handing each piece of chunk data to data(std::string_view) in order.
  // Returns the bytes used: once done() it uses none past the trailer's empty line, so the rest lies beyond
  // the body. Once failed() nothing more is used or handed out.
  template <class Data>
  std::size_t Feed(std::string_view bytes, Data&& data) {
    std::size_t used = 0;
    while (!bytes.empty() && !done() && !failed()) {
      if (state_ != State::Data) {
        Step(bytes, used);
        continue;
      }
      const std::size_t piece = left_ < bytes.size() ? static_cast<std::size_t>(left_) : bytes.size();
      data(bytes.substr(0, piece));
      bytes.remove_prefix(piece);
      used += piece;
      left_ -= piece;
      if (left_ == 0) state_ = State::DataEnd;
    }
    return used;
  }

  // The last chunk's trailer section is complete.
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // The cause when failed(): a line beyond its limit, or "malformed chunked encoding: ...".
  const std::string& error() const { return error_; }

 private:
  enum class State { Size, Data, DataEnd, DataCr, Trailer, Done, Failed };

  // Takes framing bytes off the front of `bytes`, adding their count to `used`.
  void Step(std::string_view& bytes, std::size_t& used);
  void TakeSizeLine(std::string_view line);
  void TakeTrailerLine(std::string_view line);
  void Fail(std::string cause);

  std::size_t max_line_;
  std::size_t max_trailer_line_;
  State state_ = State::Size;
  std::uint64_t left_ = 0;  // of the current chunk's data
  LineReader line_;
  bool fielded_ = false;  // a trailer field line came: a line starting with whitespace continues it
  std::string error_;
};

}  // namespace tarmesh::http
