// The run sequence: command line, client, event, login, submission, output and exit status.
#pragma once

#include <string>
#include <vector>

// Runs the program once with the arguments after the program name and returns
// the exit status: 0 on success (and for -version and -h), 1 on a failure after
// the command line was parsed, 2 for a bad command line. Failures before any
// network traffic end the process through the fatal line instead.
int run(const std::vector<std::string>& args, const std::string& program_name);
