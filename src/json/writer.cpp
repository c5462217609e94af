#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "json/json.h"
#include "util/decimal.h"
#include "util/utf8.h"

namespace json {
namespace {

using value::Kind;
using value::Member;
using value::Value;

// A container being written: the map or list and the index of its next element.
struct Frame {
  Value container;
  std::size_t next;
};

// Walks `root` depth first, telling `visitor` about every token in document
// order. Nesting is kept on an explicit stack so that depth costs heap, not
// call stack. Stops early, returning false, when the visitor refuses a scalar.
template <class Visitor>
bool walk(Value root, Visitor& visitor) {
  std::vector<Frame> stack;
  auto enter = [&](Value v) {
    if (v.kind() == Kind::Map || v.kind() == Kind::List) {
      visitor.open(v.kind());
      stack.push_back(Frame{v, 0});
      return true;
    }
    return visitor.scalar(v);
  };

  if (!enter(root)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool is_map = top.container.kind() == Kind::Map;
    const std::size_t size = is_map ? top.container.as_map().size() : top.container.as_list().size();
    if (top.next == size) {
      visitor.close(top.container.kind());
      stack.pop_back();
      continue;
    }
    if (top.next > 0) visitor.comma();
    Value element;
    if (is_map) {
      const std::span<const Member> members = top.container.as_map();
      // Value::map requires sorted, unique names; the document relies on it.
      assert(top.next == 0 || value::name_less(members[top.next - 1].name, members[top.next].name));
      visitor.name(members[top.next].name);
      element = members[top.next].value;
    } else {
      element = top.container.as_list()[top.next];
    }
    // Advance before entering: entering may grow the stack and move `top`.
    ++top.next;
    if (!enter(element)) return false;
  }
  return true;
}

// Estimates the document's length without looking at text bytes: exact when
// no text needs escaping, and numbers counted at their widest.
class SizeEstimate {
 public:
  void open(Kind) { ++size_; }
  void close(Kind) { ++size_; }
  void comma() { ++size_; }
  void name(std::string_view n) { size_ += n.size() + 3; }
  bool scalar(Value v) {
    switch (v.kind()) {
      case Kind::Null:
      case Kind::Bool:
        size_ += 5;
        break;
      case Kind::Int:
        size_ += 20;
        break;
      case Kind::Float:
        size_ += 24;
        break;
      case Kind::Text:
        size_ += v.as_text().size() + 2;
        break;
      case Kind::List:
      case Kind::Map:
        break;
    }
    return true;
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Bytes that cannot be copied into a string as they are: controls, the quote,
// the backslash, the three HTML-sensitive characters, and every non-ASCII byte
// (it must be checked as UTF-8 and for U+2028/U+2029).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}();

// Whether any of the eight bytes in `w` needs care (see kNeedsCare). Works on
// whole words: a byte is zero after the xor exactly when it matched.
constexpr bool word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1.
  const std::uint64_t quote_or_amp = has_zero((w | kOnes * 0x04) ^ (kOnes * '&'));
  const std::uint64_t angle = has_zero((w | kOnes * 0x02) ^ (kOnes * '>'));
  const std::uint64_t backslash = has_zero(w ^ (kOnes * '\\'));
  return ((w & kHigh) | below_space | quote_or_amp | angle | backslash) != 0;
}

// The index of the first byte at or after `i` that needs care, or the size.
std::size_t skip_plain(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    if (word_needs_care(w)) break;
  }
  while (i < n && !kNeedsCare[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Appends the escape for an ASCII byte that kNeedsCare marks.
void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      // The other controls and < > &, as \u00XX with lower-case hex.
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// Whether a valid two-byte sequence starts at text[i]; checked here because it
// is the common case of non-ASCII text and needs no full decode.
bool is_two_byte_sequence(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  return lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() &&
         (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
}

// Appends `text` as a quoted string. Runs of bytes that need no escape, valid
// multi-byte sequences included, are appended in one piece.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t copied = 0;  // bytes of text already in `out`
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!kNeedsCare[c]) {
      i = skip_plain(text, i);
      continue;
    }
    if (c < 0x80) {
      out.append(data + copied, i - copied);
      append_ascii_escape(out, c);
      copied = ++i;
      continue;
    }
    if (is_two_byte_sequence(text, i)) {
      i += 2;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.size;
      continue;
    }
    out.append(data + copied, i - copied);
    // An invalid byte is replaced on its own (d.size is 1): the next byte may start a valid sequence.
    out.append(!d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    i += d.size;
    copied = i;
  }
  out.append(data + copied, n - copied);
  out.push_back('"');
}

// Writes the positive finite `x` with the shortest digits that read back to x:
// plain notation for 1e-6 <= x < 1e21, else d.ddde±n. Returns the end.
char* format_magnitude(double x, char* out) {
  const decimal::Shortest shortest = decimal::ShortestOf(x);
  // The decimal point falls after the first `point` digits.
  const int point = shortest.exponent + 1;
  if (point > 21 || point <= -6) return decimal::WriteExponent(shortest, 1, out);
  return decimal::WritePlain(shortest, out);
}

// Appends the finite `x` in its canonical form; zero is "0", negative zero "-0".
void append_float(std::string& out, double x) {
  char text[32];
  char* end = text;
  if (std::signbit(x)) {
    *end++ = '-';
    x = -x;
  }
  end = x == 0 ? std::fill_n(end, 1, '0') : format_magnitude(x, end);
  out.append(text, static_cast<std::size_t>(end - text));
}

// Asks the kernel to back a large output buffer with huge pages: faulting in
// fresh 4 KiB pages otherwise takes most of the time spent on a document of
// tens of megabytes. It is only advice; a refusal changes nothing.
void advise_huge_pages(std::string& buffer) {
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (buffer.capacity() < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + buffer.capacity()) & ~(page - 1);
  // The aligned address is reached from the buffer's own pointer, not made from
  // the integer, so the compiler still knows which object it points into.
  if (last > first) (void)::madvise(buffer.data() + (first - start), last - first, MADV_HUGEPAGE);
}

// Writes the document into a string sized beforehand. A float that is NaN or
// infinite stops it; `refused` then holds that value.
class DocumentWriter {
 public:
  explicit DocumentWriter(std::size_t estimate) {
    out_.reserve(estimate);
    advise_huge_pages(out_);
  }

  void open(Kind kind) { out_.push_back(kind == Kind::Map ? '{' : '['); }
  void close(Kind kind) { out_.push_back(kind == Kind::Map ? '}' : ']'); }
  void comma() { out_.push_back(','); }
  void name(std::string_view n) {
    append_string(out_, n);
    out_.push_back(':');
  }
  bool scalar(Value v) {
    switch (v.kind()) {
      case Kind::Null:
        out_.append("null");
        break;
      case Kind::Bool:
        out_.append(v.as_bool() ? "true" : "false");
        break;
      case Kind::Int: {
        char buffer[24];
        const char* end = std::to_chars(buffer, buffer + sizeof buffer, v.as_int()).ptr;
        out_.append(buffer, static_cast<std::size_t>(end - buffer));
        break;
      }
      case Kind::Float:
        if (!std::isfinite(v.as_float())) {
          refused_ = v.as_float();
          return false;
        }
        append_float(out_, v.as_float());
        break;
      case Kind::Text:
        append_string(out_, v.as_text());
        break;
      case Kind::List:
      case Kind::Map:
        break;
    }
    return true;
  }

  std::string& document() { return out_; }
  double refused() const { return refused_; }

 private:
  std::string out_;
  double refused_ = 0;
};

std::string unsupported_value_text(double x) {
  const char* name = std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf";
  return std::string("json: unsupported value: ") + name;
}

}  // namespace

Result<std::string> Encode(value::Value v) {
  SizeEstimate estimate;
  walk(v, estimate);
  DocumentWriter writer(estimate.size());
  if (!walk(v, writer)) return Error(unsupported_value_text(writer.refused()));
  return std::move(writer.document());
}

}  // namespace json
