#include "http/chunked.h"

#include <algorithm>

#include "http/rules.h"
#include "util/ascii.h"

namespace tarmesh::http {
namespace {

constexpr std::string_view kMalformed = "malformed chunked encoding: ";
// 15 hexadecimal digits stay below 2^60, far inside the 2^63-1 a length may reach.
constexpr std::size_t kMaxSizeDigits = 15;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// quoted-string (RFC 9110 5.6.4) at `at` in `text`, `at` moved past it.
bool skip_quoted(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\') {
      // quoted-pair: HTAB, SP, VCHAR or obs-text after the backslash.
      if (++at == text.size()) return false;
      const auto escaped = static_cast<unsigned char>(text[at]);
      if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7F) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return false;
}

bool skip_token(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && rules::IsTokenChar(static_cast<unsigned char>(text[at]))) ++at;
  return at > start;
}

// *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] ): blanks
// only around ";" and "=", none at the end.
bool is_chunk_extensions(std::string_view text) {
  std::size_t at = 0;
  const auto blanks = [&text, &at] {
    while (at < text.size() && is_blank(text[at])) ++at;
  };
  while (at < text.size()) {
    blanks();
    if (at == text.size() || text[at] != ';') return false;
    ++at;
    blanks();
    if (!skip_token(text, at)) return false;
    const std::size_t name_end = at;
    blanks();
    if (at == text.size() || text[at] != '=') {
      at = name_end;
      continue;
    }
    ++at;
    blanks();
    if (!skip_token(text, at) && !skip_quoted(text, at)) return false;
  }
  return true;
}

}  // namespace

void Dechunker::Step(std::string_view& bytes, std::size_t& used) {
  if (state_ == State::DataEnd || state_ == State::DataCr) {
    // Chunk data ends in CRLF (or a bare LF) and nothing else.
    const char c = bytes.front();
    bytes.remove_prefix(1);
    ++used;
    if (c == '\n') {
      state_ = State::Size;
    } else if (c == '\r' && state_ == State::DataEnd) {
      state_ = State::DataCr;
    } else {
      Fail(std::string(kMalformed) + "no line end after chunk data");
    }
    return;
  }
  const bool trailer = state_ == State::Trailer;
  switch (line_.Take(bytes, trailer ? max_trailer_line_ : max_line_, used)) {
    case LineReader::Got::More:
      return;
    case LineReader::Got::TooLong:
      return Fail(trailer ? "reply trailer fields too large: more than " + std::to_string(max_trailer_line_) +
                                " bytes in one line"
                          : "reply chunk line too large: more than " + std::to_string(max_line_) +
                                " bytes in one line");
    case LineReader::Got::BareCr:
      return Fail(std::string(kMalformed) +
                  (trailer ? "bare CR in trailer section" : "bare CR in chunk size line"));
    case LineReader::Got::Nul:
      return Fail(std::string(kMalformed) + (trailer ? "NUL in trailer section" : "NUL in chunk size line"));
    case LineReader::Got::Line:
      if (trailer) {
        TakeTrailerLine(line_.line());
      } else {
        TakeSizeLine(line_.line());
      }
      line_.Clear();
      return;
  }
}

void Dechunker::TakeSizeLine(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && ascii::HexValue(static_cast<unsigned char>(line[at])) >= 0) ++at;
  const std::string_view hex = line.substr(0, at);
  const std::size_t zeros = std::min(hex.find_first_not_of('0'), hex.size());
  if (hex.empty() || hex.size() - zeros > kMaxSizeDigits || !is_chunk_extensions(line.substr(at))) {
    return Fail(std::string(kMalformed) + "bad chunk size line " + QuotedCut(line));
  }
  std::uint64_t size = 0;
  for (const char c : hex.substr(zeros)) {
    size = size * 16 + static_cast<unsigned>(ascii::HexValue(static_cast<unsigned char>(c)));
  }
  left_ = size;
  state_ = size == 0 ? State::Trailer : State::Data;  // size 0: the last chunk
}

void Dechunker::TakeTrailerLine(std::string_view line) {
  if (line.empty()) {
    state_ = State::Done;
    return;
  }
  // Field lines as in the head, a line starting with whitespace continuing the
  // one before (obs-fold). Trailer fields are checked, not kept.
  std::string_view name;
  std::string_view value;
  const bool folded = is_blank(line.front());
  if (folded ? !fielded_ || !rules::IsFieldValue(line) : !SplitFieldLine(line, name, value)) {
    return Fail(std::string(kMalformed) + "bad trailer line " + QuotedCut(line));
  }
  fielded_ = true;
}

void Dechunker::Fail(std::string cause) {
  state_ = State::Failed;
  error_ = std::move(cause);
}

}  // namespace tarmesh::http
