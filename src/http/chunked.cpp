#include "http/chunked.h"

#include "util/ascii.h"

namespace tarmesh::http {

bool Dechunker::Step(char c) {
  switch (state_) {
    case State::Size:
    case State::SizeLine:
    case State::Trailer:
      // A line counts with its line feed, as a header line does.
      if (line_ == 0) first_ = c;
      if (++line_ > (state_ == State::Trailer ? max_trailer_line_ : max_line_)) {
        in_trailer_ = state_ == State::Trailer;
        state_ = State::TooLong;
        return false;
      }
      if (c == '\n') {
        if (state_ == State::Trailer) {
          const bool blank = line_ == 1 || (line_ == 2 && first_ == '\r');
          if (blank) state_ = State::Done;  // an empty line ends the trailer
        } else {
          state_ = left_ == 0 ? State::Trailer : State::Data;  // size 0: the last chunk
        }
        line_ = 0;
        return true;
      }
      if (state_ == State::Size) {
        const int digit = ascii::HexValue(static_cast<unsigned char>(c));
        if (digit < 0) {
          state_ = State::SizeLine;  // extensions, or blanks, up to the line's end
        } else if (left_ >> 60 != 0) {
          state_ = State::Done;  // more than libcurl reads: it fails the body
        } else {
          left_ = left_ * 16 + static_cast<unsigned>(digit);
        }
      }
      return true;
    case State::DataEnd:
      // The CR LF after a chunk's data.
      if (c == '\n') state_ = State::Size;
      return true;
    case State::Data:
    case State::Done:
      return true;
    case State::TooLong:
      return false;
  }
  return true;
}

}  // namespace tarmesh::http
