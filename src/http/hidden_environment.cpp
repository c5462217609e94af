#include "http/hidden_environment.h"

#include <array>
#include <string_view>

#include "util/environment.h"

namespace tarmesh::http {
namespace {

// What OpenSSL would read: TLS secrets written out, its configuration and its
// includes, engine and provider directories, the CPU feature mask. Then what the resolver
// reads beside /etc/resolv.conf and /etc/hosts (c-ares 1.18, and the C
// library's resolver alike): a search domain, resolver options and a file of
// host aliases. c-ares' CARES_HOSTS is read only when a lookup asks for it,
// which ours never does (resolve.cpp).
constexpr std::array<std::string_view, 9> kHiddenVariables = {
    "SSLKEYLOGFILE",   "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_ENGINES", "OPENSSL_MODULES",
    "OPENSSL_ia32cap", "LOCALDOMAIN",  "RES_OPTIONS",          "HOSTALIASES",
};

}  // namespace

void HideLibraryEnvironment() {
  environment::HideFromThisProcess(kHiddenVariables);
}

}  // namespace tarmesh::http
