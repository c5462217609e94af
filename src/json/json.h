// JSON reading (one value from a byte stream) and canonical writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/source.h"
#include "value/value.h"

namespace json {

// Receives the parts of a value in document order. Strings and keys arrive
// decoded (escapes resolved, invalid UTF-8 as U+FFFD); numbers as written.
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

// Reads exactly one JSON value from `source` and stops at its end: after an
// object or array nothing more is read; after a number or literal one more byte
// (or the end of input) ends it. Errors: "EOF" (nothing but white space),
// "unexpected EOF", "invalid character 'x' <context>", or the source's error.
// The handler may have seen part of the value when an error is returned.
Status ReadValue(io::Source& source, Handler& handler);

// Reads one value into `record`: an object's members (a later duplicate wins,
// every number a 64-bit float), or null for a null record. Any other top-level
// value, or a number beyond the float range, is a type error
// "json: cannot unmarshal ...". Syntax and read errors come first.
Status ReadRecord(io::Source& source, value::Record& record);

// The canonical document for `v`: members sorted by name, no white space, the
// fixed string escapes and number forms. Fails with "json: unsupported value: NaN"
// (or +Inf, -Inf).
Result<std::string> Encode(value::Value v);

}  // namespace json
