// The canonical JSON document of a value made whole in one string: the oracle
// that the tests and the JSON reader's fuzz target compare the body producer with.
#pragma once

#include <string>

#include "util/error.h"
#include "value/value.h"

namespace tarmesh::test_support {

// The canonical document for `v`, the bytes json::DocumentProducer makes: members
// in name order (as maps hold them), no white space, the fixed string escapes and
// number forms. Nesting depth is limited only by memory. Fails with
// "json: unsupported value: NaN" (or +Inf, -Inf) for such a float anywhere in `v`.
Result<std::string> EncodeJson(value::Value v);

}  // namespace tarmesh::test_support
