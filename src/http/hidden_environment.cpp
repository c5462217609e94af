#include "http/hidden_environment.h"

#include <array>
#include <string_view>

#include "util/environment.h"

namespace tarmesh::http {
namespace {

// What libcurl and OpenSSL would read: TLS secrets written out, OpenSSL's
// configuration and its includes, engine and provider directories, the CPU
// feature mask, and libcurl's choice of TLS library.
constexpr std::array<std::string_view, 7> kHiddenVariables = {
    "SSLKEYLOGFILE",   "OPENSSL_CONF",    "OPENSSL_CONF_INCLUDE", "OPENSSL_ENGINES",
    "OPENSSL_MODULES", "OPENSSL_ia32cap", "CURL_SSL_BACKEND",
};

}  // namespace

void HideLibraryEnvironment() {
  environment::HideFromThisProcess(kHiddenVariables);
}

}  // namespace tarmesh::http
