// Event assembly: the event record from key=value arguments or from JSON on standard input.
#pragma once

#include <string>
#include <vector>

#include "log/log.h"
#include "util/error.h"
#include "value/value.h"

namespace tarmesh {

// Stores each name=value argument in `event`, typed by its value's form: digits
// only give an integer, a decimal number a float, anything else text. Arguments
// without "=" or with an empty value are skipped. Stops at the first number out
// of range and returns its error, "integer conversion: parsing "<value>": value
// out of range" (or "float conversion: ..."); earlier fields stay stored.
Status Parse_args(value::Record& event, const std::vector<std::string>& args);

// Fills `event` from the arguments (logging them at debug level) when `stdin_fd`
// is a character device, else from one JSON value read from it. Returns the
// error that must end the run: "stat /dev/stdin: <reason>", the argument error,
// or the reader's error.
Status AssembleEvent(value::Record& event, const std::vector<std::string>& args, logging::Logger& logger,
                     int stdin_fd = 0);

}  // namespace tarmesh
