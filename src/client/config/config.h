// The settings record, filled once from the command line and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "flag/flag.h"

namespace tarmesh::config {

// The program's version, fixed by the build (the project version in CMakeLists.txt).
inline constexpr const char* Version = TM_VERSION;

inline constexpr const char* kDefaultServerAddr = "http://localhost:8042/zel";
inline constexpr const char* kDefaultUser = "vosk";
inline constexpr const char* kDefaultGeneratorPath = "/usr/local/zel/bin/issue_ticket.pl";
inline constexpr bool kDefaultServerTls = true;
inline constexpr bool kDefaultQuiet = true;
inline constexpr std::int64_t kDefaultLogLevel = 4;

// The program's settings. The fields hold their defaults once RegisterFlags has
// run, and the values given on the command line once the flag set has parsed it.
struct Config {
  std::string ServerAddr;                    // base address of the service, no trailing slash
  std::string User;                          // user name for the login and the token generator
  std::string Password;                      // password for the login
  std::string SharedToken;                   // empty: form login; else token authentication
  std::string GenerateAuthTokenPath;         // the external token generator
  bool ServerTls = kDefaultServerTls;        // verify the server's certificate
  bool Quiet = kDefaultQuiet;                // do not print the new event's id
  std::int64_t LogLevel = kDefaultLogLevel;  // threshold of the client's logger
};

// Registers the nine options (s, u, p, t, path, v, d, q, version) on `flags`,
// binding them to `config`'s fields and the version switch to `*version`, and
// stores every default. -p and -t are secret (flag::Secrecy). `config` and `*version` must outlive `flags`.
void RegisterFlags(flag::FlagSet& flags, Config& config, bool* version);

}  // namespace tarmesh::config
