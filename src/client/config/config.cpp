#include "client/config/config.h"

namespace tarmesh::config {

// The usage texts are published byte for byte: their odd spellings are deliberate.
void RegisterFlags(flag::FlagSet& flags, Config& config, bool* version) {
  flags.String(&config.ServerAddr, "s", kDefaultServerAddr,
               "http://servername:portnumber/zel, API endpoint details are automatic.");
  flags.String(&config.User, "u", kDefaultUser, "Username for remote server");
  // Secret: their values are hidden from other users and never logged.
  flags.String(&config.Password, "p", "", "Password for the remote user", flag::Secrecy::Secret);
  flags.String(&config.SharedToken, "t", "", "Token for auth", flag::Secrecy::Secret);
  flags.String(&config.GenerateAuthTokenPath, "path", kDefaultGeneratorPath,
               "Path for generate auth token script");
  // Deliberate: "servers TLs" is the published text.
  flags.Bool(&config.ServerTls, "v", kDefaultServerTls, "Verify the servers TLs connection");
  flags.Int64(&config.LogLevel, "d", kDefaultLogLevel, "Log Level");
  // Deliberate: "Dont" without an apostrophe is the published text.
  flags.Bool(&config.Quiet, "q", kDefaultQuiet, "Dont output anything");
  flags.Bool(version, "version", false, "Print out the version");
}

}  // namespace tarmesh::config
