// JSON reading (one value from a byte stream) and canonical writing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/source.h"
#include "value/value.h"

namespace tarmesh::json {

// Receives the parts of a value in document order. Strings and keys arrive
// decoded (escapes resolved, invalid UTF-8 as U+FFFD); numbers as written
// (e.g. "1.5", "-0", "1e400"), so a handler can tell integers from others.
// The views are valid only during the call.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void BeginObject() = 0;
  virtual void Key(std::string_view name) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void String(std::string_view text) = 0;
  virtual void Number(std::string_view literal) = 0;
  virtual void Bool(bool b) = 0;
  virtual void Null() = 0;
};

// The kinds of JSON value, as the first byte of one tells them apart.
enum class ValueKind : std::uint8_t { Object, Array, String, Number, Bool, Null };

// The longest number literal a selective handler is handed whole.
inline constexpr std::size_t kLongestNumber = 1024;

// A handler that is asked, before each value, whether it wants it. A value it
// does not want is checked in full all the same (the same errors at the same
// places) but reported by no call, its nested parts included, and none of its
// bytes are kept: skipping a value needs no memory however long it is. A long
// string or member name comes in pieces, and a number longer than
// kLongestNumber is not kept, so the reader keeps no more of a wanted value
// than a piece either.
class SelectiveHandler : public Handler {
 public:
  // Whether the value that starts now, of `kind`, is to be reported.
  virtual bool Wants(ValueKind kind) = 0;
  // The next piece of a long string or member name, decoded and cut between
  // characters; its last piece comes through String or Key as usual. The view
  // is valid only during the call.
  virtual void Piece(std::string_view piece) = 0;
  // A wanted number longer than kLongestNumber, instead of Number: checked in
  // full, none of it kept. `integer` says it has neither fraction nor exponent
  // (an integer that long lies beyond every 64-bit integer).
  virtual void LongNumber(bool integer) = 0;
};

// Reads exactly one JSON value from `source` and stops at its end: after an object, array, string or
// literal nothing more is read; a number is ended by one more byte (or the end of input). Errors: "EOF"
// (nothing but white space), "unexpected EOF", "invalid character 'x' <context>", or the source's error
// text unchanged. The handler may have seen part of the value when an error is returned.
Status ReadValue(io::Source& source, Handler& handler);
Status ReadValue(io::Source& source, SelectiveHandler& handler);

// Reads one value into `record`: an object's members (a later duplicate wins,
// every number a 64-bit float), or null for a null record. Any other top-level
// value, or a number beyond the float range, is a type error
// "json: cannot unmarshal ..." (the first one found). Syntax and read errors
// come first. On any error the record's members are left as they were.
Status ReadRecord(io::Source& source, value::Record& record);

// The canonical document of a value, made piece by piece into the caller's
// buffers, so that no whole copy of it need exist: members in name order (as
// maps hold them), no white space, the fixed string escapes and number forms;
// nesting depth is limited only by memory.
// It writes exactly size() bytes, then nothing, until Rewind starts it over.
// The value, and everything it points into, must outlive the producer
// unchanged.
class DocumentProducer {
 public:
  // `size` must be the exact length of the document (see NewDocumentProducer).
  DocumentProducer(value::Value root, std::uint64_t size) : root_(root), size_(size) {}

  std::uint64_t size() const { return size_; }
  void Rewind();
  // Writes the next bytes, at most `capacity`, into `buffer`; returns how many
  // (0 once size() bytes are out).
  std::size_t Produce(char* buffer, std::size_t capacity);

 private:
  struct Frame {
    value::Value container;
    std::size_t next;  // index of the next member or item
  };
  bool Next(char*& out, char* end);
  void Enter(value::Value v, bool comma, char*& out, char* end);
  void WriteText(char*& out, char* end);
  bool WritePlainText(std::string_view text, bool comma, bool name, char*& out, char* end);
  template <class Write>
  void Emit(char*& out, char* end, Write write);
  void Flush(char*& out, char* end);
  bool pending() const { return pending_at_ < pending_end_; }

  value::Value root_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
  std::vector<Frame> stack_;
  bool started_ = false;
  bool value_due_ = false;     // a member's name is out; its value comes next
  bool in_text_ = false;       // inside a string: text_ from text_at_ on
  bool text_is_name_ = false;  // ... which is a member's name
  std::string_view text_;
  std::size_t text_at_ = 0;
  // A token that did not fit into the caller's buffer waits here.
  std::array<char, 40> pending_{};
  std::size_t pending_at_ = 0;
  std::size_t pending_end_ = 0;
};

// A producer for `record`'s document. Its length comes from the record when its
// reader worked it out, or else from one pass over the record. Fails with
// "json: unsupported value: NaN" (or +Inf, -Inf) for such a float anywhere in
// the record, before anything is produced.
Result<std::unique_ptr<DocumentProducer>> NewDocumentProducer(const value::Record& record);

}  // namespace tarmesh::json
