// Strips the framing of a chunked reply body (RFC 9112 section 7.1) as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarmesh::http {

// libcurl checks the framing of a chunked body and fails a malformed one; it
// hands the bytes over as they came, and this takes the chunk data out of them.
// Unlike libcurl it holds every line of the framing (a chunk's size with its
// extensions, a trailer field) to a limit, so an endless line ends the body
// instead of being read until the time limit. Keeps no bytes between calls.
class Dechunker {
 public:
  // `max_line` bytes at most in a chunk's size line, `max_trailer_line` in a
  // trailer field's, line feeds included.
  Dechunker(std::size_t max_line, std::size_t max_trailer_line)
      : max_line_(max_line), max_trailer_line_(max_trailer_line) {}

  // Calls `data(std::string_view)` with each piece of chunk data in `bytes`, in
  // order. False once a line of the framing is longer than its limit (which
  // one: in_trailer); nothing more is handed out then. Bytes after the last chunk's trailer are ignored,
  // and so is everything after framing that libcurl fails.
  template <class Data>
  bool Feed(std::string_view bytes, Data&& data) {
    while (!bytes.empty()) {
      if (state_ == State::Data) {
        const std::size_t piece = left_ < bytes.size() ? static_cast<std::size_t>(left_) : bytes.size();
        data(bytes.substr(0, piece));
        bytes.remove_prefix(piece);
        left_ -= piece;
        if (left_ == 0) state_ = State::DataEnd;
        continue;
      }
      if (!Step(bytes.front())) return false;
      bytes.remove_prefix(1);
    }
    return true;
  }

  // After Feed failed: true when the line too long was a trailer field's.
  bool in_trailer() const { return in_trailer_; }

 private:
  enum class State { Size, SizeLine, Data, DataEnd, Trailer, Done, TooLong };

  // Takes one byte of the framing; false when its line grows beyond the limit.
  bool Step(char c);

  std::size_t max_line_;
  std::size_t max_trailer_line_;
  bool in_trailer_ = false;
  State state_ = State::Size;
  std::uint64_t left_ = 0;  // chunk data to come, or the size read so far
  std::size_t line_ = 0;    // bytes of the current framing line
  char first_ = '\0';       // its first byte
};

}  // namespace tarmesh::http
