// The run sequence: command line, client, event, login, submission, output and exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Overwrites argument `arg` (an index into run's `args`) from byte `offset` on,
// in the process's own argument memory.
using HideArgument = std::function<void(std::size_t arg, std::size_t offset)>;

// Runs the program once with the arguments after the program name and returns
// the exit status: 0 on success (and for -version and -h), 1 on a failure after
// the command line was parsed, 2 for a bad command line. Failures before any
// network traffic end the process through the fatal line instead. Once the
// command line is parsed, the password and shared token values are handed to
// `hide`, so that other users listing processes see them only briefly.
int run(const std::vector<std::string>& args, const std::string& program_name, const HideArgument& hide = {});
