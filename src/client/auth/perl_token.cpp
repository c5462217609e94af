#include "client/auth/perl_token.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include "process/process.h"

namespace tarmesh::auth {

bool exists(const std::string& path) {
  struct stat st {};
  // Every other failure (a denied directory, a loop of links) counts as present:
  // the run that follows reports it.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string TokenOfOutput(std::string output) {
  std::erase(output, '\n');
  return output;
}

Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token,
                                         const std::string& user) {
  if (!exists(path)) return Error("cannot find issue_ticket.pl in: " + path);
  // The generator's diagnostics are read and dropped: they must reach neither
  // our standard error nor the log.
  Result<process::Output> run = process::Run(path, {token, user}, process::Stderr::Discard, kMaxTokenOutput);
  if (!run) return std::move(run).error();
  return TokenOfOutput(std::move(run->out));
}

}  // namespace tarmesh::auth
