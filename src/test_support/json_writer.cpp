#include "test_support/json_writer.h"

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

#include "json/canonical.h"
#include "util/utf8.h"

namespace tarmesh::test_support {
namespace {

namespace canonical = json::canonical;
using canonical::is_two_byte_sequence;
using canonical::kNeedsCare;
using canonical::skip_plain;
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
      assert(top.next == 0 || value::name_less(members[top.next - 1].name(), members[top.next].name()));
      visitor.name(members[top.next].name());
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

// Appends the escape for an ASCII byte that kNeedsCare marks.
void append_ascii_escape(std::string& out, unsigned char c) {
  char escape[canonical::kLongestEscape];
  out.append(escape, canonical::write_ascii_escape(c, escape));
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
    const utf8::Decoded d = utf8::Decode(text, i);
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

// Appends the finite `x` in its canonical form; zero is "0", negative zero "-0".
void append_float(std::string& out, double x) {
  char text[canonical::kLongestToken];
  out.append(text, canonical::write_float(x, text));
}

// Writes the document into a string sized beforehand. A float that is NaN or
// infinite stops it; `refused` then holds that value.
class DocumentWriter {
 public:
  explicit DocumentWriter(std::size_t estimate) { out_.reserve(estimate); }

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
        if (v.has_digits()) {
          char text[canonical::kLongestToken];
          out_.append(text, canonical::write_digits(v.digits(), text));
          break;
        }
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

Result<std::string> EncodeJson(value::Value v) {
  SizeEstimate estimate;
  walk(v, estimate);
  DocumentWriter writer(estimate.size());
  if (!walk(v, writer)) return Error(unsupported_value_text(writer.refused()));
  return std::move(writer.document());
}

}  // namespace tarmesh::test_support
