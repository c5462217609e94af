// Token authentication: runs the external token generator and returns its token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarmesh::auth {

// Whether `path` exists: false only when its status query (following symbolic
// links) fails with "no such file or directory".
bool exists(const std::string& path);

// The token in a generator's standard output: every line feed removed, all
// other bytes kept as they are (a control character is refused later, where
// the token goes into a header).
std::string TokenOfOutput(std::string output);

// The most of a generator's standard output that is kept: a token is a line,
// and what a runaway generator prints must not grow our memory without end.
inline constexpr std::size_t kMaxTokenOutput = std::size_t{1} << 20;

// Runs the generator at `path` with the arguments `token` and `user` and returns
// TokenOfOutput of its standard output; its standard error is dropped. Fails
// with "cannot find issue_ticket.pl in: <path>" when the path does not exist, or
// with the process runner's error (never showing `token`) when the program cannot
// start, does not exit with status 0, or prints more than kMaxTokenOutput bytes.
Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token,
                                         const std::string& user);

}  // namespace tarmesh::auth
