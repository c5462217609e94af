// Linked into the standalone build only (TM_BUNDLED_CURL): its OpenSSL set-up.
#include "http/startup.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace tarmesh::http::startup {
namespace {

// Which devices this build has, by number: all but those that
// -DTM_DEVICES_OFF=<numbers> leaves out (cmake/standalone.cmake).
constexpr std::array<bool, 11> kDeviceOn = [] {
  std::array<bool, 11> on{};
  on.fill(true);
#if defined(TM_DEVICE_OFF_3)
  on[3] = false;
#endif
#if defined(TM_DEVICE_OFF_4)
  on[4] = false;
#endif
#if defined(TM_DEVICE_OFF_9)
  on[9] = false;
#endif
#if defined(TM_DEVICE_OFF_10)
  on[10] = false;
#endif
  return on;
}();

// Device 9: while libcurl initialises, its call that sets OpenSSL up is only
// noted (see __wrap_OPENSSL_init_ssl below): OpenSSL is set up when the first
// https request needs it, so a run that only speaks http never pays for it.
bool g_deferring_openssl = false;
std::uint64_t g_deferred_openssl_options = 0;

}  // namespace

Status SetUpCurl(const CurlApi& curl) {
  g_deferring_openssl = kDeviceOn[9];
  // Done once per process, and only by a client that sends something.
  const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT);
  g_deferring_openssl = false;
  if (code != CURLE_OK) return Error(std::string("cannot set up libcurl: ") + curl.easy_strerror(code));
  return {};
}

// The system's configuration file is read as before (engines it names are
// still loaded). Left out:
// - device 10: the clean-up at exit: a run ends right after its last request,
//   and tearing down providers, tables and error texts then only delays the
//   exit;
// - device 3: loading every error text of libcrypto and libssl into their
//   tables at start-up: most runs never report an OpenSSL error, so the texts
//   are loaded when the first one is asked for (the wrappers below), and
//   every message reads as it does with the shared library;
// - device 4: the built-in engines, which libcurl loads for its engine options
//   (this program sets none): TLS fetches its algorithms from the providers,
//   and an engine that the configuration names is still loaded from its
//   module (the engine that loads modules is set up when one is looked up).
// The tables of every cipher and digest by their old names stay: an engine
// that the configuration makes the default for a cipher is reached through
// them, and certificate checks find their digest there.
Status SetUpOpenssl() {
  std::uint64_t options = g_deferred_openssl_options;
  if (kDeviceOn[10]) options |= OPENSSL_INIT_NO_ATEXIT;
  if (kDeviceOn[3]) options |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
  if (kDeviceOn[4]) options &= ~std::uint64_t{OPENSSL_INIT_ENGINE_ALL_BUILTIN};
  if (OPENSSL_init_ssl(options, nullptr) != 1) {
    return Error("cannot set up libcurl: OpenSSL cannot be initialised");
  }
  return {};
}

}  // namespace tarmesh::http::startup

// Devices 3 and 9 need the program linked with --wrap for each of these
// functions (cmake/standalone.cmake): every call from libcurl, OpenSSL's other
// parts or our code comes here first.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {

// Device 9: libcurl's own call while it initialises is noted for later (see
// SetUpCurl); every other call, OpenSSL's own included, goes through.
int __real_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  if (tarmesh::http::startup::g_deferring_openssl && settings == nullptr) {
    tarmesh::http::startup::g_deferred_openssl_options |= options;
    return 1;
  }
  return __real_OPENSSL_init_ssl(options, settings);
}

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
