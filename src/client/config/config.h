// The settings record, filled once from the command line and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "flag/flag.h"

namespace config {

inline constexpr const char* kDefaultServerAddr = "http://localhost:8042/zel";
inline constexpr const char* kDefaultUser = "vosk";
inline constexpr const char* kDefaultGeneratorPath = "/usr/local/zel/bin/issue_ticket.pl";

struct Config {
  std::string ServerAddr;
  std::string User;
  std::string Password;
  std::string SharedToken;
  std::string GenerateAuthTokenPath;
  bool ServerTls = true;
  bool Quiet = true;
  std::int64_t LogLevel = 4;
};

// Registers the nine options (s, u, p, t, path, v, d, q, version) on `flags`,
// binding them to `config`'s fields and the version switch to `*version`.
void RegisterFlags(flag::FlagSet& flags, Config& config, bool* version);

}  // namespace config
