// Streaming JSON reader: a scanner over a growable buffer that pulls chunks from
// a Source only when it needs more bytes, and a handler that builds a record.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "json/canonical.h"
#include "json/json.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarmesh::json {
namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;
// Below this much free room at the buffer's end, the bytes still needed are
// moved to the front (and the buffer grows if they fill most of it).
constexpr std::size_t kMinRead = kChunk / 4;
constexpr std::size_t kMaxDepth = 10000;
// The longest escape in a string, \uXXXX.
constexpr std::ptrdiff_t kEscapeSize = 6;

#if defined(TM_DEVICE_OFF_14)
constexpr bool kWordScans = false;
#else
constexpr bool kWordScans = true;
#endif

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Bytes that stand for themselves inside a string: everything but the quote,
// the backslash, control bytes and non-ASCII bytes (which need UTF-8 checks).
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The first byte in [p, end) that is not a decimal digit, or `end`; eight
// bytes at a time, as numbers of 16 or 17 digits are common (JSON device 14,
// bench/RESULTS.md; -DTM_DEVICES_OFF=14 scans byte by byte).
const char* skip_digits(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little && kWordScans) {
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t kThrees = 0x3030303030303030;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      // A digit byte is 0x3N with N below ten, so adding 6 leaves it 0x3N too.
      // Carries from adding 6 start only at a byte that is no digit, so the
      // lowest byte marked is right.
      const std::uint64_t not_digit =
          ((w & kHighNibbles) ^ kThrees) | (((w + 0x0606060606060606) & kHighNibbles) ^ kThrees);
      if (not_digit != 0) return p + (std::countr_zero(not_digit) / 8);
      p += 8;
    }
  }
  while (p < end && is_digit(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Marks each byte of `w` (little-endian) that is a quote, a backslash, below
// 0x20 or from 0x80 on by setting its high bit. Only the lowest mark is sure to
// be right (borrows can mark bytes above it), and only the lowest is used.
std::uint64_t special_string_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | below_space | (w & kHighBits);
}

// The first byte in [p, end) that does not stand for itself inside a string, or
// `end`. Strings are most of a document, so this looks at eight bytes at a time
// (device 14, as skip_digits).
const char* skip_plain_string_bytes(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little && kWordScans) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (const std::uint64_t special = special_string_bytes(w); special != 0) {
        return p + (std::countr_zero(special) / 8);
      }
      p += 8;
    }
  }
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The offending byte as the syntax error shows it, in single quotes: a quote
// escaped, the classic controls as \a \b \t \n \v \f \r, other bytes that are
// not printable ASCII as \xHH.
std::string quote_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (c >= '\a' && c <= '\r') {
    out.push_back('\\');
    out.push_back("abtnvfr"[c - '\a']);
  } else if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  out.push_back('\'');
  return out;
}

Error syntax_error(unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  text += quote_byte(c);
  text.push_back(' ');
  text += context;
  return Error(std::move(text));
}

// Reads the four hexadecimal digits at `p` (already checked by the scanner).
char32_t read_hex4(const char* p) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 4) | static_cast<char32_t>(ascii::HexValue(static_cast<unsigned char>(p[i])));
  }
  return value;
}

// The byte a one-letter escape stands for; the quote, backslash and solidus
// stand for themselves.
char unescape(char letter) {
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return letter;
  }
}

// Appends the string body `raw` (the bytes between the quotes, with valid escape
// syntax) decoded: escapes resolved, surrogate pairs joined, unpaired surrogates
// and bytes that are not valid UTF-8 replaced by U+FFFD.
void decode_string(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t run_start = i;
    i = static_cast<std::size_t>(skip_plain_string_bytes(raw.data() + i, raw.data() + raw.size()) -
                                 raw.data());
    out.append(raw.data() + run_start, i - run_start);
    if (i == raw.size()) break;
    if (raw[i] != '\\') {
      const utf8::Decoded d = utf8::Decode(raw, i);
      if (d.valid) {
        out.append(raw.data() + i, d.size);
      } else {
        utf8::Append(out, utf8::kReplacement);
      }
      i += d.size;
      continue;
    }
    const char escape = raw[i + 1];
    i += 2;
    if (escape != 'u') {
      out.push_back(unescape(escape));
      continue;
    }
    char32_t rune = read_hex4(raw.data() + i);
    i += 4;
    if (rune >= 0xD800 && rune <= 0xDFFF) {
      // Only a high surrogate directly followed by a \u low surrogate makes a
      // pair; otherwise the unpaired half becomes U+FFFD and what follows is
      // decoded on its own.
      const bool high = rune <= 0xDBFF;
      const bool escape_follows = i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u';
      const char32_t low = escape_follows ? read_hex4(raw.data() + i + 2) : 0;
      if (high && low >= 0xDC00 && low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      } else {
        rune = utf8::kReplacement;
      }
    }
    utf8::Append(out, rune);
  }
}

// Whether a string body without escapes is valid UTF-8 as it stands.
bool is_valid_utf8(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(raw, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

// Takes every call and does nothing: the handler while a value is skipped.
class IgnoreAll final : public Handler {
 public:
  void BeginObject() override {}
  void Key(std::string_view /*name*/) override {}
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
  void String(std::string_view /*text*/) override {}
  void Number(std::string_view /*literal*/) override {}
  void Bool(bool /*b*/) override {}
  void Null() override {}
};

// Scans one value and reports it to a handler. The scanner owns a buffer that
// grows only when one token (a string or a number) does not fit; the bytes of
// the token being scanned stay in it across refills, so a token handed to the
// handler is always one contiguous view. For a selective handler, skipped
// tokens are not kept and long strings go out in pieces, so the buffer never
// grows for them.
class Scanner {
 public:
  Scanner(io::Source& source, Handler& handler) : source_(&source), handler_(&handler), reporter_(&handler) {}
  // Asks `handler` before each value whether to report it.
  Scanner(io::Source& source, SelectiveHandler& handler)
      : source_(&source), handler_(&handler), reporter_(&handler), chooser_(&handler) {}
  Status Run();

 private:
  // What the scanner expects at the next byte that is not white space.
  enum class Expect : std::uint8_t {
    Value,
    ValueOrArrayEnd,   // just after '['
    KeyOrObjectEnd,    // just after '{'
    Key,               // after ',' in an object
    Colon,             // after a member name
    CommaOrObjectEnd,  // after a member's value
    CommaOrArrayEnd,   // after an array element
  };
  // What Peek returns instead of a byte.
  static constexpr int kEnd = -1;     // the input has ended
  static constexpr int kFailed = -2;  // reading failed; read_error_ says why

  // The byte at `p`, reading more first when `p` is at the end of what was read
  // (`p` must lie in [mark_, end_] and follows the bytes when they move); kEnd
  // or kFailed when there are no more bytes.
  int Peek(const char*& p) {
    if (p < end_) [[likely]] {
      return static_cast<unsigned char>(*p);
    }
    return PeekAfterRefill(p);
  }
  int PeekAfterRefill(const char*& p);
  bool Refill();
  void MakeRoom();
  Status Unexpected(int c, std::string_view context) const;
  Status CutShort(int c) const;

  Status ScanValue(unsigned char c, Expect& expect);
  Status Skip(unsigned char c, Expect& expect);
  void StopSkipping();
  Status Open(unsigned char c, Expect& expect);
  Status Close(Expect& expect);
  Expect AfterValue() const;
  Status ScanString(std::string_view& text);
  void PassPiece(const char* p, bool decode);
  Status ScanEscape(const char*& p);
  Status ScanNumber(std::string_view& literal);
  int SkipDigits(const char*& p);
  Status ScanLiteral(std::string_view word);

  io::Source* source_;
  Handler* handler_;  // reporter_, or a handler that ignores all while a value is skipped
  Handler* reporter_;
  SelectiveHandler* chooser_ = nullptr;
  IgnoreAll ignore_all_;
  // While a value is skipped, no token is kept whole: mark_ follows the scan.
  bool skipping_ = false;
  // The depth of the skipped container, while one is skipped (0 otherwise).
  std::size_t skip_depth_ = 0;
  // The wanted number being scanned is longer than kLongestNumber and is not
  // kept; cut_integer_ says whether it has neither fraction nor exponent.
  bool number_cut_ = false;
  bool cut_integer_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  const char* pos_ = nullptr;   // next byte to scan
  const char* end_ = nullptr;   // end of the bytes read so far
  const char* mark_ = nullptr;  // start of the token being scanned; kept on refill
  bool ended_ = false;          // the source reported the end of its input
  std::optional<Error> read_error_;
  std::vector<std::uint8_t> stack_;  // open containers, 1 for an object, 0 for an array
  std::string decoded_;              // a string's text when it differs from its bytes
};

int Scanner::PeekAfterRefill(const char*& p) {
  while (p == end_) {
    pos_ = p;
    const bool more = Refill();
    p = pos_;
    if (!more) return read_error_ ? kFailed : kEnd;
  }
  return static_cast<unsigned char>(*p);
}

// Reads the next chunk behind end_, keeping [mark_, end_) and moving pos_ and
// mark_ along when the bytes are moved. False at the end of the input or when
// reading fails.
bool Scanner::Refill() {
  if (ended_ || read_error_) return false;
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(kChunk);
    capacity_ = kChunk;
    pos_ = mark_ = end_ = buffer_.get();
  }
  if (static_cast<std::size_t>(buffer_.get() + capacity_ - end_) < kMinRead) MakeRoom();
  char* const free = buffer_.get() + (end_ - buffer_.get());
  Result<std::size_t> n = source_->Read(free, static_cast<std::size_t>(buffer_.get() + capacity_ - end_));
  if (!n.ok()) {
    read_error_ = std::move(n).error();
    return false;
  }
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// Moves the bytes still needed, [mark_, end_), to the front of the buffer, and
// doubles the buffer when they would leave too little room behind them.
void Scanner::MakeRoom() {
  const std::ptrdiff_t keep = end_ - mark_;
  const std::ptrdiff_t pos_offset = pos_ - mark_;
  if (capacity_ - static_cast<std::size_t>(keep) < kMinRead) {
    const std::size_t grown = capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (keep > 0) std::memcpy(bigger.get(), mark_, static_cast<std::size_t>(keep));
    buffer_ = std::move(bigger);
    capacity_ = grown;
  } else if (keep > 0 && mark_ != buffer_.get()) {
    std::memmove(buffer_.get(), mark_, static_cast<std::size_t>(keep));
  }
  mark_ = buffer_.get();
  pos_ = mark_ + pos_offset;
  end_ = buffer_.get() + keep;
}

// The error for a byte (or the end) that Peek returned where it does not fit.
Status Scanner::Unexpected(int c, std::string_view context) const {
  if (c < 0) return CutShort(c);
  return syntax_error(static_cast<unsigned char>(c), context);
}

// The error for input that stops inside the value: the read error, or else
// "unexpected EOF".
Status Scanner::CutShort(int c) const {
  if (c == kFailed) return *read_error_;
  return Error("unexpected EOF");
}

Status Scanner::Run() {
  Expect expect = Expect::Value;
  for (;;) {
    const char* p = pos_;
    int c;
    for (;;) {
      while (p < end_ && is_space(static_cast<unsigned char>(*p))) ++p;
      mark_ = p;  // nothing before the next token is needed any more
      c = Peek(p);
      if (c < 0 || !is_space(static_cast<unsigned char>(c))) break;
    }
    if (c == kEnd && stack_.empty()) return Error("EOF");
    if (c < 0) return CutShort(c);
    pos_ = p;
    switch (expect) {
      case Expect::ValueOrArrayEnd:
        if (c == ']') {
          if (Status s = Close(expect); !s.ok()) return s;
          break;
        }
        [[fallthrough]];
      case Expect::Value:
        if (Status s = ScanValue(static_cast<unsigned char>(c), expect); !s.ok()) return s;
        break;
      case Expect::KeyOrObjectEnd:
        if (c == '}') {
          if (Status s = Close(expect); !s.ok()) return s;
          break;
        }
        [[fallthrough]];
      case Expect::Key: {
        if (c != '"') return Unexpected(c, "looking for beginning of object key string");
        std::string_view name;
        if (Status s = ScanString(name); !s.ok()) return s;
        handler_->Key(name);
        // Compact documents put the colon right after the name.
        if (pos_ < end_ && *pos_ == ':') {
          ++pos_;
          expect = Expect::Value;
        } else {
          expect = Expect::Colon;
        }
        break;
      }
      case Expect::Colon:
        if (c != ':') return Unexpected(c, "after object key");
        ++pos_;
        expect = Expect::Value;
        break;
      case Expect::CommaOrObjectEnd:
      case Expect::CommaOrArrayEnd: {
        const bool object = expect == Expect::CommaOrObjectEnd;
        if (c == ',') {
          ++pos_;
          expect = object ? Expect::Key : Expect::Value;
        } else if (c == (object ? '}' : ']')) {
          if (Status s = Close(expect); !s.ok()) return s;
        } else {
          return Unexpected(c, object ? "after object key:value pair" : "after array element");
        }
        break;
      }
    }
    // A complete value at top level ends the scan: nothing after it is read.
    if (stack_.empty()) return {};
  }
}

// What follows a complete value: a separator or the closing bracket of the
// enclosing container (at top level the scan ends instead).
Scanner::Expect Scanner::AfterValue() const {
  if (stack_.empty()) return Expect::Value;
  return stack_.back() != 0 ? Expect::CommaOrObjectEnd : Expect::CommaOrArrayEnd;
}

// The kind of value that `c` starts, or none for a byte that starts no value.
std::optional<ValueKind> kind_of(unsigned char c) {
  switch (c) {
    case '{':
      return ValueKind::Object;
    case '[':
      return ValueKind::Array;
    case '"':
      return ValueKind::String;
    case 't':
    case 'f':
      return ValueKind::Bool;
    case 'n':
      return ValueKind::Null;
    default:
      if (c == '-' || is_digit(c)) return ValueKind::Number;
      return std::nullopt;
  }
}

Status Scanner::ScanValue(unsigned char c, Expect& expect) {
  if (chooser_ != nullptr && !skipping_) [[unlikely]] {
    if (const std::optional<ValueKind> kind = kind_of(c); kind && !chooser_->Wants(*kind))
      return Skip(c, expect);
  }
  switch (c) {
    case '{':
    case '[':
      return Open(c, expect);
    case '"': {
      std::string_view text;
      if (Status s = ScanString(text); !s.ok()) return s;
      handler_->String(text);
      break;
    }
    case 't':
      if (Status s = ScanLiteral("true"); !s.ok()) return s;
      handler_->Bool(true);
      break;
    case 'f':
      if (Status s = ScanLiteral("false"); !s.ok()) return s;
      handler_->Bool(false);
      break;
    case 'n':
      if (Status s = ScanLiteral("null"); !s.ok()) return s;
      handler_->Null();
      break;
    default: {
      if (c != '-' && !is_digit(c)) return syntax_error(c, "looking for beginning of value");
      std::string_view literal;
      if (Status s = ScanNumber(literal); !s.ok()) return s;
      if (number_cut_) [[unlikely]] {
        number_cut_ = false;
        chooser_->LongNumber(cut_integer_);
      } else {
        handler_->Number(literal);
      }
      break;
    }
  }
  expect = AfterValue();
  return {};
}

// Scans the value that `c` starts as ScanValue does, reporting nothing of it;
// a container is skipped up to its closing bracket (see Close).
Status Scanner::Skip(unsigned char c, Expect& expect) {
  skipping_ = true;
  handler_ = &ignore_all_;
  Status s = ScanValue(c, expect);
  if (s.ok() && (c == '{' || c == '[')) {
    skip_depth_ = stack_.size();
  } else {
    StopSkipping();
  }
  return s;
}

void Scanner::StopSkipping() {
  skipping_ = false;
  handler_ = reporter_;
  skip_depth_ = 0;
}

// Opens the object or array whose bracket is at pos_.
Status Scanner::Open(unsigned char c, Expect& expect) {
  if (stack_.size() == kMaxDepth) return syntax_error(c, "exceeded max depth");
  ++pos_;
  const bool object = c == '{';
  stack_.push_back(object ? 1 : 0);
  if (object) {
    handler_->BeginObject();
    expect = Expect::KeyOrObjectEnd;
  } else {
    handler_->BeginArray();
    expect = Expect::ValueOrArrayEnd;
  }
  return {};
}

// Closes the innermost container, whose closing bracket is at pos_.
Status Scanner::Close(Expect& expect) {
  ++pos_;
  const bool object = stack_.back() != 0;
  stack_.pop_back();
  object ? handler_->EndObject() : handler_->EndArray();
  if (stack_.size() < skip_depth_) [[unlikely]] {
    StopSkipping();  // the skipped container has ended
  }
  expect = AfterValue();
  return {};
}

// Scans the string whose opening quote is at pos_ and leaves pos_ after its
// closing quote. `text` views the buffer when the bytes need no decoding, or
// decoded_ otherwise; it stays valid until the next scan.
Status Scanner::ScanString(std::string_view& text) {
  mark_ = pos_ + 1;
  const char* p = mark_;
  bool has_escape = false;
  bool has_non_ascii = false;
  for (;;) {
    p = skip_plain_string_bytes(p, end_);
    if (end_ - p < kEscapeSize && chooser_ != nullptr) [[unlikely]] {
      // Before more is read (here, or inside an escape): nothing of a skipped
      // string is needed again, and what a long string holds so far goes to
      // the handler.
      if (skipping_) {
        mark_ = p;
      } else if (static_cast<std::size_t>(p - mark_) >= kMinRead) {
        PassPiece(p, has_escape || has_non_ascii);
      }
    }
    const int c = Peek(p);
    if (c == '"') break;
    if (c < 0) return CutShort(c);
    if (c == '\\') {
      has_escape = true;
      if (Status s = ScanEscape(p); !s.ok()) return s;
    } else if (c < 0x20) {
      return syntax_error(static_cast<unsigned char>(c), "in string literal");
    } else if (c >= 0x80) {
      has_non_ascii = true;
      ++p;
    } else {
      ++p;  // a plain byte that arrived with the last refill
    }
  }
  pos_ = p + 1;
  if (skipping_) {
    text = {};
    return {};
  }
  const std::string_view raw(mark_, static_cast<std::size_t>(p - mark_));
  if (!has_escape && (!has_non_ascii || is_valid_utf8(raw))) {
    text = raw;
    return {};
  }
  decoded_.clear();
  decode_string(raw, decoded_);
  text = decoded_;
  return {};
}

// Hands the string's bytes [mark_, p), decoded, to the handler as a piece and
// moves mark_ past them, but for a tail that may belong with what follows:
// the start of a UTF-8 sequence that goes on beyond `p`, or a \u escape of
// a high surrogate (a low one may follow to make a pair). `p` is where the
// scan of a string stopped between two characters or escapes.
void Scanner::PassPiece(const char* p, bool decode) {
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  const char* cut = p;
  for (const char* q = std::max(mark_, p - 3); q < p; ++q) {
    const auto lead = static_cast<unsigned char>(*q);
    const std::ptrdiff_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (size > p - q && std::all_of(q + 1, p, continuation)) {
      cut = q;
      break;
    }
  }
  if (cut - mark_ >= 6 && cut[-6] == '\\' && cut[-5] == 'u' && (cut[-4] == 'd' || cut[-4] == 'D') &&
      std::string_view("89abAB").find(cut[-3]) != std::string_view::npos) {
    // A backslash escapes the 'u' only after an even run of backslashes.
    const char* run = cut - 6;
    while (run > mark_ && run[-1] == '\\') --run;
    if ((cut - 6 - run) % 2 == 0) cut -= 6;
  }
  const std::string_view raw(mark_, static_cast<std::size_t>(cut - mark_));
  if (decode) {
    decoded_.clear();
    decode_string(raw, decoded_);
    chooser_->Piece(decoded_);
  } else {
    chooser_->Piece(raw);
  }
  mark_ = cut;
}

// Checks the escape whose backslash is at `p` and moves `p` past it.
Status Scanner::ScanEscape(const char*& p) {
  ++p;
  const int c = Peek(p);
  if (c < 0) return CutShort(c);
  ++p;
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u':
      break;
    default:
      return Unexpected(c, "in string escape code");
  }
  for (int i = 0; i < 4; ++i, ++p) {
    const int h = Peek(p);
    if (h < 0 || ascii::HexValue(static_cast<unsigned char>(h)) < 0) {
      return Unexpected(h, "in \\u hexadecimal character escape");
    }
  }
  return {};
}

// Skips the digits at `p` and returns what follows them, as Peek does.
int Scanner::SkipDigits(const char*& p) {
  for (;;) {
    p = skip_digits(p, end_);
    if (chooser_ != nullptr) [[unlikely]] {
      // Nothing of a skipped number is needed again, nor of a wanted one too
      // long to hand over.
      if (!skipping_ && static_cast<std::size_t>(p - mark_) > kLongestNumber) number_cut_ = true;
      if (skipping_ || number_cut_) mark_ = p;
    }
    const int c = Peek(p);
    if (c < 0 || !is_digit(static_cast<unsigned char>(c))) return c;
  }
}

// Scans the number starting at pos_: "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)?
// ([eE] [+-]? [0-9]+)?. It ends at the first byte that cannot continue it, or
// at the end of the input when it stands at top level; `literal` views it as
// written (or nothing, when it is skipped or cut, see number_cut_).
Status Scanner::ScanNumber(std::string_view& literal) {
  mark_ = pos_;
  const char* p = pos_;
  if (*p == '-') ++p;
  int c = Peek(p);
  if (c < 0 || !is_digit(static_cast<unsigned char>(c))) return Unexpected(c, "in numeric literal");
  ++p;
  c = c == '0' ? Peek(p) : SkipDigits(p);
  cut_integer_ = c != '.' && c != 'e' && c != 'E';
  if (c == '.') {
    ++p;
    c = Peek(p);
    if (c < 0 || !is_digit(static_cast<unsigned char>(c))) {
      return Unexpected(c, "after decimal point in numeric literal");
    }
    c = SkipDigits(p);
  }
  if (c == 'e' || c == 'E') {
    ++p;
    c = Peek(p);
    if (c == '+' || c == '-') c = Peek(++p);
    if (c < 0 || !is_digit(static_cast<unsigned char>(c)))
      return Unexpected(c, "in exponent of numeric literal");
    c = SkipDigits(p);
  }
  // Only a number at top level may be ended by the end of the input.
  if (c == kFailed || (c == kEnd && !stack_.empty())) return CutShort(c);
  literal = skipping_ || number_cut_ ? std::string_view()
                                     : std::string_view(mark_, static_cast<std::size_t>(p - mark_));
  pos_ = p;
  return {};
}

// Scans the literal `word` whose first letter is at pos_. A complete literal
// needs nothing after it: its last letter ends it unambiguously.
Status Scanner::ScanLiteral(std::string_view word) {
  mark_ = pos_;
  const char* p = pos_ + 1;
  for (std::size_t i = 1; i < word.size(); ++i, ++p) {
    const int c = Peek(p);
    if (c != static_cast<unsigned char>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context.push_back(word[i]);
      context += "')";
      return Unexpected(c, context);
    }
  }
  pos_ = p;
  return {};
}

// Builds a record from the events: every container's members or items are
// collected on scratch stacks and copied into the record's arena when it closes.
// On the way it adds up the length of the record's canonical document, so the
// document can be sent with its length known and never be built whole.
class RecordBuilder final : public Handler {
 public:
  explicit RecordBuilder(value::Record& record) : record_(record), arena_(record.arena()) {}

  void BeginObject() override;
  void Key(std::string_view name) override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void String(std::string_view text) override;
  void Number(std::string_view literal) override;
  void Bool(bool b) override;
  void Null() override;

  // The first type error, if any; after it nothing more is built.
  const std::optional<Error>& type_error() const { return type_error_; }

 private:
  struct Frame {
    bool object;
    std::size_t start;         // first member or item of this container on its stack
    std::string_view key;      // an object's current member name
    std::uint64_t key_size;    // ... its encoded length with the colon
    std::uint64_t key_order;   // ... its order key (see Name)
    std::uint64_t items_size;  // an array's items, encoded, so far
  };
  // A member, the encoded length of its name, colon and value, and its name's
  // order key.
  struct Entry {
    value::Member member;
    std::uint64_t size;
    std::uint64_t order;
  };

  // At top level only an object or null makes a record: a value of any other
  // `kind` there is a type error. True when the value is to be ignored.
  bool Ignore(std::string_view kind) { return (type_error_ || frames_.empty()) && IgnoreAtTopLevel(kind); }
  bool IgnoreAtTopLevel(std::string_view kind);
  // Stores `v`, whose document is `size` bytes long, in the innermost open container.
  void Add(value::Value v, std::uint64_t size);
  void Fail(std::string text);
  // A member name as the record keeps it, its encoded length, and its first
  // eight bytes as a big-endian number, zeros after a shorter name: names whose
  // numbers differ are in the order of their numbers, so sorting seldom needs
  // to compare the names themselves.
  struct Name {
    std::string_view text;
    std::uint64_t size;
    std::uint64_t order;
  };
  static Name MakeName(std::string_view copy);
  Name CopyName(std::string_view name);

  value::Record& record_;
  value::Arena& arena_;
  std::vector<Frame> frames_;
  std::vector<Entry, large::Allocator<Entry>> members_;
  std::vector<value::Value, large::Allocator<value::Value>> items_;
  // The record's own members go straight into the array the record keeps, with
  // their encoded lengths beside them, not through members_: a document of
  // many top-level members would otherwise hold them twice at its end, once
  // as entries and once as the record's copy, which is most of its peak.
  value::Record::Members top_;
  std::vector<std::uint64_t, large::Allocator<std::uint64_t>> top_sizes_;
  void EndRecord();
  std::optional<Error> type_error_;
  // Recently copied member names by hash: the objects of a document tend to
  // share their names, and one copy in the arena (sized once) serves them all
  // (JSON device 16, bench/RESULTS.md; -DTM_DEVICES_OFF=16 copies every name).
  std::array<Name, 1024> names_{};
};

// The `n` bytes at `p` (0 < n < 8) in one word: some of them twice, blanks
// where they fall short.
std::uint64_t short_text_word(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 4, sizeof tail);
    return head | (std::uint64_t{tail} << 32);
  }
  constexpr std::uint64_t kBlanks = 0x2020202020202020;
  if (n >= 2) {
    std::uint16_t head;
    std::uint16_t tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 2, sizeof tail);
    return (kBlanks << 32) | (std::uint64_t{tail} << 16) | head;
  }
  return (kBlanks << 8) | static_cast<unsigned char>(*p);
}

// A quick hash of a name from its length and its first and last eight bytes,
// which tell apart the names of a typical document.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (name.size() >= sizeof head) {
    std::memcpy(&head, name.data(), sizeof head);
    std::memcpy(&tail, name.data() + name.size() - sizeof tail, sizeof tail);
  } else if (!name.empty()) {
    head = short_text_word(name.data(), name.size());
  }
  return (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ name.size();
}

// Whether two names are equal: names of up to 16 bytes, most of them, are
// compared a word or two at a time without a call.
bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  if (n >= 8) {
    std::uint64_t words[4];
    std::memcpy(&words[0], a.data(), 8);
    std::memcpy(&words[1], a.data() + n - 8, 8);
    std::memcpy(&words[2], b.data(), 8);
    std::memcpy(&words[3], b.data() + n - 8, 8);
    return words[0] == words[2] && words[1] == words[3];
  }
  return n == 0 || short_text_word(a.data(), n) == short_text_word(b.data(), n);
}

RecordBuilder::Name RecordBuilder::CopyName(std::string_view name) {
  constexpr std::size_t kLongestShared = 64;
#if defined(TM_DEVICE_OFF_16)
  constexpr bool kShareNames = false;
#else
  constexpr bool kShareNames = true;
#endif
  if (!kShareNames || name.size() > kLongestShared) return MakeName(arena_.copy(name));
  Name& slot = names_[(name_hash(name) >> 32) % names_.size()];
  if (!same_name(slot.text, name) || slot.text.data() == nullptr) slot = MakeName(arena_.copy(name));
  return slot;
}

RecordBuilder::Name RecordBuilder::MakeName(std::string_view copy) {
  std::uint64_t order = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(copy.size(), 8); ++i) {
    order |= std::uint64_t{static_cast<unsigned char>(copy[i])} << (56 - 8 * i);
  }
  return Name{copy, canonical::string_size(copy), order};
}

void RecordBuilder::Fail(std::string text) {
  if (!type_error_) type_error_.emplace(std::move(text));
}

bool RecordBuilder::IgnoreAtTopLevel(std::string_view kind) {
  if (type_error_) return true;
  if (!frames_.empty()) return false;
  Fail("json: cannot unmarshal " + std::string(kind) + " into value of type object");
  return true;
}

void RecordBuilder::Add(value::Value v, std::uint64_t size) {
  Frame& frame = frames_.back();
  if (frame.object && frames_.size() == 1) {
    large::reserve_one_more(top_);
    top_.emplace_back(frame.key, v);
    large::reserve_one_more(top_sizes_);
    top_sizes_.push_back(frame.key_size + size);
  } else if (frame.object) {
    large::reserve_one_more(members_);
    members_.push_back(Entry{value::Member(frame.key, v), frame.key_size + size, frame.key_order});
  } else {
    large::reserve_one_more(items_);
    items_.push_back(v);
    frame.items_size += size;
  }
}

void RecordBuilder::BeginObject() {
  if (type_error_) return;
  frames_.push_back(Frame{true, members_.size(), {}, 0, 0, 0});
}

void RecordBuilder::Key(std::string_view name) {
  if (type_error_) return;
  Frame& frame = frames_.back();
  const Name copied = CopyName(name);
  frame.key = copied.text;
  frame.key_size = copied.size + 1;
  frame.key_order = copied.order;
}

void RecordBuilder::EndObject() {
  if (type_error_) return;
  if (frames_.size() == 1) {
    frames_.pop_back();
    EndRecord();
    return;
  }
  const std::size_t start = frames_.back().start;
  frames_.pop_back();
  const std::span<Entry> entries(members_.data() + start, members_.size() - start);
  const std::size_t count = value::sort_unique_last_wins(
      entries,
      [](const Entry& a, const Entry& b) {
        return a.order != b.order ? a.order < b.order : value::name_less(a.member.name(), b.member.name());
      },
      [](const Entry& a, const Entry& b) {
        return a.order == b.order && a.member.name() == b.member.name();
      });
  // Braces, commas, and each member that is left.
  std::uint64_t size = 2 + (count > 0 ? count - 1 : 0);
  for (std::size_t i = 0; i < count; ++i) size += entries[i].size;
  std::span<value::Member> map;
  if (count > 0) {
    auto* storage =
        static_cast<value::Member*>(arena_.allocate(count * sizeof(value::Member), alignof(value::Member)));
    for (std::size_t i = 0; i < count; ++i) std::construct_at(storage + i, entries[i].member);
    map = {storage, count};
  }
  members_.resize(start);
  Add(value::Value::map(map), size);
}

// Sorts the record's members by name, the last of each name kept, as the
// other objects are, and hands them over. Members that came in name order, as
// large documents' often do, stay where they are; otherwise their indices are
// sorted, and the members copied in that order.
void RecordBuilder::EndRecord() {
  const auto name_of = [&](std::size_t i) { return top_[i].name(); };
  const std::size_t n = top_.size();
  bool in_order = true;
  for (std::size_t i = 1; i < n && in_order; ++i) in_order = value::name_less(name_of(i - 1), name_of(i));
  std::uint64_t size = 0;
  if (in_order) {
    for (const std::uint64_t member_size : top_sizes_) size += member_size;
  } else {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t count = value::sort_unique_last_wins(std::span<std::size_t>(order), name_of);
    value::Record::Members sorted;
    sorted.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      sorted.push_back(top_[order[k]]);
      size += top_sizes_[order[k]];
    }
    top_ = std::move(sorted);
  }
  // Braces and commas.
  size += 2 + (top_.empty() ? 0 : top_.size() - 1);
  record_.assign(std::move(top_));
  record_.set_encoded_size(size);
  top_ = {};
  top_sizes_ = {};
}

void RecordBuilder::BeginArray() {
  if (Ignore("array")) return;
  frames_.push_back(Frame{false, items_.size(), {}, 0, 0, 0});
}

void RecordBuilder::EndArray() {
  if (type_error_) return;
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::span<const value::Value> items(items_.data() + frame.start, items_.size() - frame.start);
  const value::Value list = value::Value::list(arena_.copy(items));
  const std::uint64_t size = 2 + (items.empty() ? 0 : items.size() - 1) + frame.items_size;
  items_.resize(frame.start);
  Add(list, size);
}

void RecordBuilder::String(std::string_view text) {
  if (Ignore("string")) return;
  Add(value::Value::text(arena_.copy(text)), canonical::string_size(text));
}

void RecordBuilder::Bool(bool b) {
  if (Ignore("bool")) return;
  Add(value::Value::boolean(b), b ? 4 : 5);
}

// A number literal taken apart: its significant digits (from the first that is
// not zero to the last that is not zero) as one number when there are at most
// 15 of them, how many there are, and the decimal exponent of the first
// (1.5e3 -> 3, 0.02 -> -2), saturated far beyond the float range.
struct Literal {
  bool negative = false;
  std::uint64_t digits = 0;  // valid when count <= kMostDigits
  long count = 0;            // 0 when every digit is zero
  long exponent = 0;
};

// Up to this many significant digits a literal is its own shortest form.
constexpr long kMostDigits = 15;

// Takes apart a literal the scanner accepted.
Literal take_apart(std::string_view literal) {
  constexpr long kSaturated = 1L << 40;
  Literal out;
  const char* p = literal.data();
  const char* const end = p + literal.size();
  out.negative = *p == '-';
  if (out.negative) ++p;
  const char* const whole = p;
  p = skip_digits(p, end);
  const char* const point = p;  // the decimal point, or where it would be
  if (p < end && *p == '.') p = skip_digits(p + 1, end);
  const char* const digits_end = p;
  long exponent = 0;
  if (p < end) {  // 'e' or 'E', then the scanner saw at least one digit
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), kSaturated);
    if (negative) exponent = -exponent;
  }
  // The first and last digits other than zero.
  const char* first = whole;
  while (first < digits_end && (*first == '0' || *first == '.')) ++first;
  if (first == digits_end) return out;  // zero
  const char* last = digits_end - 1;
  while (*last == '0' || *last == '.') --last;
  const char* const stop = last + 1;
  out.count = static_cast<long>(stop - first) - (first < point && point < stop ? 1 : 0);
  out.exponent =
      exponent + (first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point));
  if (out.count > kMostDigits) return out;
  // The digits, skipping the point.
  std::uint64_t digits = 0;
  for (const char* q = first; q < stop; ++q) {
    if (*q != '.') digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
  }
  out.digits = digits;
  return out;
}

void RecordBuilder::Number(std::string_view literal) {
  if (Ignore("number")) return;
  const Literal parts = take_apart(literal);
  if (parts.count == 0) {
    Add(value::Value::floating(parts.negative ? -0.0 : 0.0), parts.negative ? 2 : 1);
    return;
  }
  // Any decimal of at most 15 significant digits in the normal range reads
  // back from its double exactly, so its digits are the shortest: the value
  // keeps them and nobody works out the double's digits.
  if (parts.count <= kMostDigits && parts.exponent > -300 && parts.exponent < 300) {
    const auto count = static_cast<int>(parts.count);
    const auto exponent = static_cast<int>(parts.exponent);
    Add(value::Value::shortest(parts.negative, parts.digits, exponent),
        canonical::float_size(parts.negative, count, exponent));
    return;
  }
  double d = 0;
  if (std::from_chars(literal.data(), literal.data() + literal.size(), d).ec ==
      std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow this way; only overflow is
    // an error, a number too small becomes zero with its sign.
    if (parts.exponent > 0) {
      Fail("json: cannot unmarshal number " + std::string(literal) + " into value of type float64");
      return;
    }
    d = parts.negative ? -0.0 : 0.0;
  }
  if (d == 0) {
    Add(value::Value::floating(d), canonical::float_size(d));
    return;
  }
  const decimal::Shape shape = decimal::ShapeOf(std::fabs(d));
  Add(value::Value::shortest(d < 0, shape.significand, shape.exponent),
      canonical::float_size(d < 0, shape.count, shape.exponent));
}

void RecordBuilder::Null() {
  if (type_error_) return;
  if (frames_.empty()) {
    record_.set_null();
    record_.set_encoded_size(4);
    return;
  }
  Add(value::Value(), 4);
}

}  // namespace

Status ReadValue(io::Source& source, Handler& handler) {
  return Scanner(source, handler).Run();
}

Status ReadValue(io::Source& source, SelectiveHandler& handler) {
  return Scanner(source, handler).Run();
}

Status ReadRecord(io::Source& source, value::Record& record) {
  RecordBuilder builder(record);
  if (Status s = Scanner(source, builder).Run(); !s.ok()) return s;
  if (builder.type_error()) return *builder.type_error();
  return {};
}

}  // namespace tarmesh::json
