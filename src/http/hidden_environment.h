// The environment variables that libcurl and OpenSSL would read on their own,
// hidden while they load and initialise (shared by both bindings of curl_api.h).
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

extern char**
    environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace tarmesh::http {

// Variables that libcurl and OpenSSL read on their own while they load and
// initialise, and that would let the environment change what the program does:
// a file of TLS secrets, another OpenSSL configuration or module directory,
// CPU feature masks. The command line is the program's only configuration.
constexpr std::array<std::string_view, 7> kHiddenVariables = {
    "SSLKEYLOGFILE",   "OPENSSL_CONF",    "OPENSSL_CONF_INCLUDE", "OPENSSL_ENGINES",
    "OPENSSL_MODULES", "OPENSSL_ia32cap", "CURL_SSL_BACKEND",
};

// While alive, the hidden variables' entries in the environment read as an
// inert name; the destructor puts the very same entries back in their places,
// so the environment that children inherit later is unchanged.
class HiddenEnvironment {
 public:
  HiddenEnvironment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      for (const std::string_view hidden : kHiddenVariables) {
        if (name == hidden) {
          saved_.emplace_back(entry, *entry);
          *entry = placeholder_.data();
          break;
        }
      }
    }
  }
  ~HiddenEnvironment() {
    for (const auto& [entry, text] : saved_) *entry = text;
  }
  HiddenEnvironment(const HiddenEnvironment&) = delete;
  HiddenEnvironment& operator=(const HiddenEnvironment&) = delete;

 private:
  std::array<char, 16> placeholder_ = {"TM_HIDDEN_VAR="};
  std::vector<std::pair<char**, char*>> saved_;
};

}  // namespace tarmesh::http
