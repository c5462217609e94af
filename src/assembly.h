// Event assembly: the event record from key=value arguments or from JSON on standard input.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "flag/flag.h"
#include "log/log.h"
#include "util/error.h"
#include "value/value.h"

namespace tarmesh {

// Stores each name=value argument in `event`, typed by its value's form: digits
// only give an integer, a decimal number a float, anything else text. Arguments
// without "=" or with an empty value are skipped. Stops at the first number out
// of range and returns its error, "integer conversion: parsing "<value>": value
// out of range" (or "float conversion: ..."); earlier fields stay stored.
// `secrets` says where the arguments hold a secret option's value, in argument
// order (flag::FlagSet::SecretValues): such an argument's value is typed and
// stored all the same, but an error shows it as flag::kMask, and its field is
// listed in `*secret_fields` until a later argument without a secret sets the
// same name.
Status Parse_args(value::Record& event, const std::vector<std::string>& args,
                  std::span<const flag::ValueOrigin> secrets = {},
                  std::vector<std::string>* secret_fields = nullptr);

// Fills `event` from the arguments (logging them at debug level, each secret
// part of them as flag::kMask) when `stdin_fd` is a character device, else from
// one JSON value read from it, which leaves `*secret_fields` alone. Returns the
// error that must end the run: "stat /dev/stdin: <reason>", the argument error,
// or the reader's error.
Status AssembleEvent(value::Record& event, const std::vector<std::string>& args, logging::Logger& logger,
                     int stdin_fd = 0, std::span<const flag::ValueOrigin> secrets = {},
                     std::vector<std::string>* secret_fields = nullptr);

}  // namespace tarmesh
