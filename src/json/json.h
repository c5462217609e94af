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

// Reads exactly one JSON value from `source` and stops at its end: after an object, array, string or
// literal nothing more is read; a number is ended by one more byte (or the end of input). Errors: "EOF"
// (nothing but white space), "unexpected EOF", "invalid character 'x' <context>", or the source's error
// text unchanged. The handler may have seen part of the value when an error is returned.
Status ReadValue(io::Source& source, Handler& handler);

// Reads one value into `record`: an object's members (a later duplicate wins,
// every number a 64-bit float), or null for a null record. Any other top-level
// value, or a number beyond the float range, is a type error
// "json: cannot unmarshal ..." (the first one found). Syntax and read errors
// come first. On any error the record's members are left as they were.
Status ReadRecord(io::Source& source, value::Record& record);

// The canonical document for `v`: members in name order (as maps hold them),
// no white space, the fixed string escapes and number forms. Nesting depth is
// limited only by memory. Fails with "json: unsupported value: NaN" (or +Inf,
// -Inf) for such a float anywhere in `v`.
Result<std::string> Encode(value::Value v);

}  // namespace json
