// OpenSSL's set-up, both builds; the standalone build's device 3 as well.
#include "http/startup.h"

#include <cstddef>
#include <cstdint>

namespace tarmesh::http::startup {

// The default build reads the system's configuration file as usual: it runs
// with the system's own libssl, whose file may name the groups and suites the
// machine prefers, and its crypto policy.
//
// The standalone build reads no configuration file at all. The only file its
// OpenSSL would look for is the one at the directory Debian compiled in
// (/usr/lib/ssl/openssl.cnf), which on other systems is missing, or some other
// file than their OpenSSL's (RHEL keeps its own, with its crypto policies, in
// /etc/pki/tls); and such a file is written for the system's libssl: it may
// name provider modules or engines that a static program cannot load (its
// dynamic loading is cut, static_cuts.cpp), which would fail the set-up, or
// lower the security level (CipherString = ...:@SECLEVEL=0) and so the checks
// of the server's certificate chain. The versions and suites are the
// program's own (tls.cpp) and the security level is OpenSSL's built-in one
// (2 in Debian's build), the same on every machine; OPENSSL_CONF is hidden
// (hidden_environment.cpp). This must be the first call into OpenSSL: a later
// one that asks for the file (SSL_CTX_new does) then finds the question
// settled. tests/test_static.py puts hostile files in that place.
//
// Left out:
// - device 10: the clean-up at exit: a run ends right after its last request,
//   and tearing down providers, tables and error texts then only delays the
//   exit;
// - device 3 (standalone build): loading every error text of libcrypto and
//   libssl into their tables at start-up: most runs never report an OpenSSL
//   error, so the texts are loaded when the first one is asked for (the
//   wrappers below), and every message reads as it does with the shared
//   library. The shared library has no way to load them later, so the default
//   build loads them up front.
// No engine is loaded: TLS fetches its algorithms from the providers.
Status SetUpOpenssl(const OpensslApi& ssl) {
  std::uint64_t options = 0;
#if !defined(TM_DEVICE_OFF_10)
  options |= OPENSSL_INIT_NO_ATEXIT;
#endif
#if defined(TM_STANDALONE)
  options |= OPENSSL_INIT_NO_LOAD_CONFIG;
#endif
#if defined(TM_STANDALONE) && !defined(TM_DEVICE_OFF_3)
  options |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
#endif
  if (ssl.OPENSSL_init_ssl(options, nullptr) != 1)
    return Error("cannot set up OpenSSL: initialisation failed");
  return {};
}

}  // namespace tarmesh::http::startup

#if defined(TM_STANDALONE)
// Device 3 needs the program linked with --wrap for each of these functions
// (cmake/standalone.cmake): every call from OpenSSL's other parts or our code
// comes here first.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {

#if !defined(TM_DEVICE_OFF_3)
// Device 3: OpenSSL's own loaders of the texts (libcrypto's, with the library
// names, and libssl's), internal to OpenSSL; its initialisation runs the same
// two unless told not to.
int ossl_err_load_crypto_strings(void);
int ossl_err_load_SSL_strings(void);

namespace {
// Only the thread that runs the transfers asks for texts.
void LoadErrorTexts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;  // first: loading asks for texts of its own
  ossl_err_load_crypto_strings();
  ossl_err_load_SSL_strings();
}
}  // namespace

void __real_ERR_error_string_n(unsigned long error, char* buffer, std::size_t length);
char* __real_ERR_error_string(unsigned long error, char* buffer);
const char* __real_ERR_lib_error_string(unsigned long error);
const char* __real_ERR_reason_error_string(unsigned long error);
void __wrap_ERR_error_string_n(unsigned long error, char* buffer, std::size_t length);
char* __wrap_ERR_error_string(unsigned long error, char* buffer);
const char* __wrap_ERR_lib_error_string(unsigned long error);
const char* __wrap_ERR_reason_error_string(unsigned long error);

void __wrap_ERR_error_string_n(unsigned long error, char* buffer, std::size_t length) {
  LoadErrorTexts();
  __real_ERR_error_string_n(error, buffer, length);
}
char* __wrap_ERR_error_string(unsigned long error, char* buffer) {
  LoadErrorTexts();
  return __real_ERR_error_string(error, buffer);
}
const char* __wrap_ERR_lib_error_string(unsigned long error) {
  LoadErrorTexts();
  return __real_ERR_lib_error_string(error);
}
const char* __wrap_ERR_reason_error_string(unsigned long error) {
  LoadErrorTexts();
  return __real_ERR_reason_error_string(error);
}
#endif
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
#endif
