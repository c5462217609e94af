// The run sequence: command line, client, event, login, submission, output and exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "client/auth/perl_token.h"
#include "client/client.h"
#include "http/http.h"

namespace tarmesh {

// Overwrites argument `arg` (an index into run's `args`) from byte `offset` on,
// in the process's own argument memory.
using HideArgument = std::function<void(std::size_t arg, std::size_t offset)>;

// What the run sequence reaches outside itself: the real parts by default,
// stand-ins in tests.
struct RunDeps {
  HideArgument hide;  // none: the secrets stay visible in the argument memory
  HttpClientMaker make_http_client = http::NewClient;
  TokenGenerator generate_token = auth::GenerateCBCAuthToken;
  int stdin_fd = 0;
  int stdout_fd = 1;
  int stderr_fd = 2;
};

// Runs the program once with the arguments after the program name and returns
// the exit status: 0 on success (and for -version and -h), 1 on any failure
// after the command line was parsed, 2 for a bad command line. A failure before
// any network traffic writes the fatal line; a failed login or submission is an
// error entry of the log. Once the command line is parsed, the password and
// shared token values are handed to `deps.hide`, so that other users listing
// processes see them only briefly.
int run(const std::vector<std::string>& args, const std::string& program_name, const RunDeps& deps = {});

}  // namespace tarmesh
