// The environment variables that libcurl and OpenSSL would read on their own.
#pragma once

#include <array>
#include <string_view>

namespace tarmesh::http {

// Variables that libcurl and OpenSSL read on their own, when they load and
// later, and that would let the environment change what the program does: a
// file of TLS secrets, another OpenSSL configuration or module directory, CPU
// feature masks. The command line is the program's only configuration, so the
// program hides them from itself at start-up (environment::HideFromThisProcess);
// the children it starts still receive them.
constexpr std::array<std::string_view, 7> kHiddenVariables = {
    "SSLKEYLOGFILE",   "OPENSSL_CONF",    "OPENSSL_CONF_INCLUDE", "OPENSSL_ENGINES",
    "OPENSSL_MODULES", "OPENSSL_ia32cap", "CURL_SSL_BACKEND",
};

}  // namespace tarmesh::http
