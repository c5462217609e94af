// The canonical document made while it is sent: a walk over the value that can
// stop at any byte and carry on into the next buffer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "json/canonical.h"
#include "json/json.h"

namespace tarmesh::json {
namespace {

using value::Kind;
using value::Value;

std::string unsupported_value_text(double x) {
  const char* name = std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf";
  return std::string("json: unsupported value: ") + name;
}

// The exact length of `root`'s document, in one pass over the value (depth
// kept on the heap); fails on a float that is not finite.
Result<std::uint64_t> document_size(Value root) {
  struct Open {
    Value container;
    std::size_t next;
  };
  std::vector<Open> stack;
  std::uint64_t size = 0;
  auto enter = [&](Value v) -> Status {
    if (v.kind() == Kind::Map || v.kind() == Kind::List) {
      const std::size_t count = v.kind() == Kind::Map ? v.as_map().size() : v.as_list().size();
      size += 2 + (count > 0 ? count - 1 : 0);  // brackets and commas
      stack.push_back(Open{v, 0});
      return {};
    }
    if (v.kind() == Kind::Float && !v.has_digits() && !std::isfinite(v.as_float())) {
      return Error(unsupported_value_text(v.as_float()));
    }
    size += canonical::scalar_size(v);
    return {};
  };
  if (Status s = enter(root); !s.ok()) return std::move(s).error();
  while (!stack.empty()) {
    Open& top = stack.back();
    Value element;
    if (top.container.kind() == Kind::Map) {
      const auto members = top.container.as_map();
      if (top.next == members.size()) {
        stack.pop_back();
        continue;
      }
      size += canonical::string_size(members[top.next].name()) + 1;  // the name and its colon
      element = members[top.next].value;
    } else {
      const auto items = top.container.as_list();
      if (top.next == items.size()) {
        stack.pop_back();
        continue;
      }
      element = items[top.next];
    }
    // Advance before entering: entering may grow the stack and move `top`.
    ++top.next;
    if (Status s = enter(element); !s.ok()) return std::move(s).error();
  }
  return size;
}

}  // namespace

void DocumentProducer::Rewind() {
  produced_ = 0;
  stack_.clear();
  started_ = value_due_ = in_text_ = text_is_name_ = false;
  text_ = {};
  text_at_ = pending_at_ = pending_end_ = 0;
}

// Writes a token of at most kLongestToken bytes with `write(char*) -> end`:
// straight into the buffer when it surely fits, else into pending_, of which
// what fits goes out now.
template <class Write>
void DocumentProducer::Emit(char*& out, char* end, Write write) {
  if (static_cast<std::size_t>(end - out) >= canonical::kLongestToken) {
    out = write(out);
    return;
  }
  pending_at_ = 0;
  pending_end_ = static_cast<std::size_t>(write(pending_.data()) - pending_.data());
  Flush(out, end);
}

void DocumentProducer::Flush(char*& out, char* end) {
  const std::size_t n = std::min(pending_end_ - pending_at_, static_cast<std::size_t>(end - out));
  std::memcpy(out, pending_.data() + pending_at_, n);
  out += n;
  pending_at_ += n;
}

std::size_t DocumentProducer::Produce(char* buffer, std::size_t capacity) {
  char* out = buffer;
  char* const end = buffer + std::min<std::uint64_t>(capacity, size_ - produced_);
  while (out < end) {
    if (pending()) {
      Flush(out, end);
    } else if (in_text_) {
      WriteText(out, end);
    } else if (!Next(out, end)) {
      break;
    }
  }
  produced_ += static_cast<std::uint64_t>(out - buffer);
  return static_cast<std::size_t>(out - buffer);
}

// Starts the next token: a bracket, a comma with what follows it, a scalar, or
// the opening quote of a string. False once the document is complete.
bool DocumentProducer::Next(char*& out, char* end) {
  if (!started_) {
    started_ = true;
    Enter(root_, false, out, end);
    return true;
  }
  if (stack_.empty()) return false;
  Frame& top = stack_.back();
  if (value_due_) {
    value_due_ = false;
    Enter(top.container.as_map()[top.next - 1].value, false, out, end);
    return true;
  }
  const bool comma = top.next > 0;
  if (top.container.kind() == Kind::Map) {
    const auto members = top.container.as_map();
    if (top.next == members.size()) {
      stack_.pop_back();
      Emit(out, end, [](char* p) {
        *p++ = '}';
        return p;
      });
      return true;
    }
    const value::Member& member = members[top.next++];
    // A name without bytes to escape that fits goes out whole at once, and its
    // value right after it: the common case, spared the walk of WriteText.
    if (WritePlainText(member.name(), comma, true, out, end)) {
      Enter(member.value, false, out, end);
      return true;
    }
    text_ = member.name();
    text_is_name_ = true;
  } else {
    const auto items = top.container.as_list();
    if (top.next == items.size()) {
      stack_.pop_back();
      Emit(out, end, [](char* p) {
        *p++ = ']';
        return p;
      });
      return true;
    }
    // Entering may grow the stack and move `top`: take the item first.
    const Value item = items[top.next++];
    Enter(item, comma, out, end);
    return true;
  }
  Emit(out, end, [comma](char* p) {
    if (comma) *p++ = ',';
    *p++ = '"';
    return p;
  });
  in_text_ = true;
  text_at_ = 0;
  return true;
}

// Writes `v` (after a comma when `comma`): a scalar whole, a container's
// opening bracket, or a text's opening quote.
void DocumentProducer::Enter(Value v, bool comma, char*& out, char* end) {
  const Kind kind = v.kind();
  if (kind == Kind::Text && WritePlainText(v.as_text(), comma, false, out, end)) return;
  if (kind == Kind::Text) {
    text_ = v.as_text();
    text_is_name_ = false;
    text_at_ = 0;
    in_text_ = true;
  }
  if (kind == Kind::Map || kind == Kind::List) stack_.push_back(Frame{v, 0});
  Emit(out, end, [&](char* p) {
    if (comma) *p++ = ',';
    switch (kind) {
      case Kind::Null:
        return std::copy_n("null", 4, p);
      case Kind::Bool:
        return v.as_bool() ? std::copy_n("true", 4, p) : std::copy_n("false", 5, p);
      case Kind::Int: {
        char digits[24];
        const char* digits_end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
        return std::copy(static_cast<const char*>(digits), digits_end, p);
      }
      case Kind::Float: {
        // Finite: NewDocumentProducer or the reader checked every float.
        if (v.has_digits()) return canonical::write_digits(v.digits(), p);
        return canonical::write_float(v.as_float(), p);
      }
      case Kind::Text:
        *p++ = '"';
        return p;
      case Kind::List:
        *p++ = '[';
        return p;
      case Kind::Map:
        *p++ = '{';
        return p;
    }
    return p;
  });
}

// Writes `text` quoted (after a comma when `comma`, with a colon after it when
// it is a `name`) when it fits whole and has no byte that needs care; false,
// with nothing written, otherwise.
bool DocumentProducer::WritePlainText(std::string_view text, bool comma, bool name, char*& out, char* end) {
  const std::size_t n = text.size();
  if (static_cast<std::size_t>(end - out) < n + 4 || canonical::skip_plain(text, 0) != n) return false;
  if (comma) *out++ = ',';
  *out++ = '"';
  out = std::copy_n(text.data(), n, out);
  *out++ = '"';
  if (name) *out++ = ':';
  return true;
}

// Writes as much of the string in progress as fits, escapes included; closes
// it (with a colon after a name) once all of it is out.
void DocumentProducer::WriteText(char*& out, char* end) {
  const std::string_view text = text_;
  const std::size_t n = text.size();
  std::size_t i = text_at_;
  std::size_t run = i;  // bytes from here to i are copied unchanged when the run ends
  auto room = [&] { return static_cast<std::size_t>(end - out) - (i - run); };
  auto copy_run = [&] {
    out = std::copy(text.data() + run, text.data() + i, out);
    run = i;
  };
  while (i < n && room() > 0) {
    const std::size_t limit = std::min(n, i + room());
    i = canonical::skip_plain(text.substr(0, limit), i);
    if (i == limit) break;
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;        // bytes of the text this step takes
    const char* escape = nullptr;  // what stands for them, if they are not copied
    if (c >= 0x80) {
      if (const std::size_t plain = canonical::plain_sequence_size(text, i); plain > 0) {
        length = plain;
      } else {
        const utf8::Decoded d = utf8::Decode(text, i);
        length = d.size;
        escape = canonical::non_ascii_escape(d);
      }
      if (escape == nullptr && length <= room()) {
        i += length;  // a valid sequence joins the run
        continue;
      }
    }
    copy_run();
    Emit(out, end, [&](char* p) {
      if (c < 0x80) return canonical::write_ascii_escape(c, p);
      if (escape != nullptr) return std::copy_n(escape, canonical::kLongestEscape, p);
      return std::copy_n(text.data() + i, length, p);  // a sequence split by the buffer's end
    });
    i += length;
    run = i;
    if (pending()) break;
  }
  copy_run();
  text_at_ = i;
  if (i < n || pending()) return;
  in_text_ = false;
  const bool name = text_is_name_;
  value_due_ = name;
  Emit(out, end, [name](char* p) {
    *p++ = '"';
    if (name) *p++ = ':';
    return p;
  });
}

Result<std::unique_ptr<DocumentProducer>> NewDocumentProducer(const value::Record& record) {
  const Value root = record.as_value();
  std::uint64_t size = 0;
  if (const std::optional<std::uint64_t> known = record.encoded_size()) {
    size = *known;
  } else {
    Result<std::uint64_t> counted = document_size(root);
    if (!counted) return std::move(counted).error();
    size = *counted;
  }
  return std::make_unique<DocumentProducer>(root, size);
}

}  // namespace tarmesh::json
