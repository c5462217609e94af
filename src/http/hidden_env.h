// Keeps the environment from steering libcurl and OpenSSL while they load and initialise.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Variables that libcurl and OpenSSL read on their own while they load and
// initialise, and that would let the environment change what the program does:
// a file of TLS secrets, another OpenSSL configuration or module directory,
// CPU feature masks. The command line is the program's only configuration.
inline constexpr std::array<std::string_view, 7> kHiddenVariables = {
    "SSLKEYLOGFILE",   "OPENSSL_CONF",    "OPENSSL_CONF_INCLUDE", "OPENSSL_ENGINES",
    "OPENSSL_MODULES", "OPENSSL_ia32cap", "CURL_SSL_BACKEND",
};

// While alive, the hidden variables' entries in the environment read as an
// inert name; the destructor puts the very same entries back in their places,
// so the environment that children inherit later is unchanged.
class HiddenEnvironment {
 public:
  HiddenEnvironment();
  ~HiddenEnvironment();
  HiddenEnvironment(const HiddenEnvironment&) = delete;
  HiddenEnvironment& operator=(const HiddenEnvironment&) = delete;

 private:
  std::array<char, 16> placeholder_ = {"TM_HIDDEN_VAR="};
  std::vector<std::pair<char**, char*>> saved_;
};

}  // namespace http
