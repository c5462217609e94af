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

// What libcurl asked for (the system's configuration file, the tables of
// every cipher and digest by their old names) is done as with the shared
// library, but for:
// - device 4: the built-in engines, which libcurl loads for its engine options
//   (this program sets none), each with its error texts: TLS fetches its
//   algorithms from the providers, and an engine that the configuration names
//   is still loaded from its module (the engine that loads modules is set up
//   when one is looked up). An engine that the configuration makes the
//   default for a cipher is reached through the tables of old names;
// - device 10: the clean-up at exit: a run ends right after its last request,
//   and tearing down providers, tables and error texts then only delays the
//   exit.
Status SetUpOpenssl() {
  std::uint64_t options = g_deferred_openssl_options;
  if (kDeviceOn[4]) options &= ~std::uint64_t{OPENSSL_INIT_ENGINE_ALL_BUILTIN};
  if (kDeviceOn[10]) options |= OPENSSL_INIT_NO_ATEXIT;
  if (OPENSSL_init_ssl(options, nullptr) != 1) {
    return Error("cannot set up libcurl: OpenSSL cannot be initialised");
  }
  return {};
}

}  // namespace tarmesh::http::startup

// Device 9 needs the program linked with --wrap=OPENSSL_init_ssl
// (cmake/standalone.cmake): every call from libcurl, OpenSSL's other parts or
// our code comes here first.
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
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
