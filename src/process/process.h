// Runs a program as a child process, without a shell, and collects what it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarmesh::process {

// What the child wrote to its standard output and standard error.
struct Output {
  std::string out;
  std::string err;  // empty when the run was asked to discard it
};

// Whether the child's standard error is kept or read and thrown away.
enum class Stderr { Capture, Discard };

// Runs `path` with argument zero `path` and then `args`, stdin on /dev/null and
// stdout and stderr on pipes, and waits until the child has exited and both pipes
// are at end of file, with the environment of environment::ForChildren. A
// `path` without "/" is looked up on PATH (see LookPath). At most `max_output`
// bytes of each pipe are kept; the rest is read and dropped, so the child never
// stalls on a full pipe.
// Fails with LookPath's error, "fork/exec <file>: <reason>" when the child cannot
// start, "exit status N" or "signal: <description>[ (core dumped)]", and, for a
// child that succeeded, "standard output longer than N bytes" when it wrote more
// than `max_output`; output is discarded on failure.
Result<Output> Run(const std::string& path, const std::vector<std::string>& args,
                   Stderr stderr_mode = Stderr::Capture, std::size_t max_output = SIZE_MAX);

// Finds the bare program name `name` in the directories of PATH: the first
// candidate that exists, is not a directory and may be executed. Fails with
// `exec: "<name>": executable file not found in $PATH`, or with `exec: "<name>":
// cannot run executable found relative to current directory` when that candidate
// was reached through an empty or relative entry.
Result<std::string> LookPath(const std::string& name);

// The shortest path naming the same file by lexical processing only: repeated
// "/" and "." components dropped, ".." removing the component before it, no
// trailing "/"; "." for a path that becomes empty.
std::string CleanPath(std::string_view path);

// The description of signal `signo` (1 to 31) as error texts show it, such as
// "killed" or "CPU time limit exceeded"; "signal N" for any other number.
std::string SignalDescription(int signo);

}  // namespace tarmesh::process
