#include "http/hidden_environment.h"

#include <array>
#include <string_view>

#include "util/environment.h"

namespace tarmesh::http {
namespace {

// What libcurl and OpenSSL would read: TLS secrets written out, OpenSSL's
// configuration and its includes, engine and provider directories, the CPU
// feature mask, and libcurl's choice of TLS library. Then what the resolver
// reads beside /etc/resolv.conf and /etc/hosts (c-ares 1.18, and the C
// library's resolver alike): a search domain, resolver options and a file of
// host aliases. c-ares' CARES_HOSTS is read only when a lookup asks for it,
// which ours never does (resolve.cpp).
constexpr std::array<std::string_view, 10> kHiddenVariables = {
    "SSLKEYLOGFILE",   "OPENSSL_CONF",     "OPENSSL_CONF_INCLUDE", "OPENSSL_ENGINES", "OPENSSL_MODULES",
    "OPENSSL_ia32cap", "CURL_SSL_BACKEND", "LOCALDOMAIN",          "RES_OPTIONS",     "HOSTALIASES",
};

}  // namespace

void HideLibraryEnvironment() {
  environment::HideFromThisProcess(kHiddenVariables);
}

}  // namespace tarmesh::http
