// The entry point tables of curl_api.h bound to the libraries linked into the
// program (the standalone build): nothing is loaded, every loader returns a
// table of the functions' own addresses, fixed when the program is linked.
#include "http/curl_api.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/prefault.h"

// A table defined the way curl_api.h defines them (a list macro naming the
// functions, a struct with one member per name, a loader returning a pointer
// to the struct) is bound by naming the prefix that its members leave off the
// linked symbols (empty when they leave none), then its struct, loader and list:
//
//   #define TM_SYMBOL_PREFIX curl_
//   TM_BIND_STATICALLY(CurlApi, LoadCurl, TM_CURL_FUNCTIONS)
//   #undef TM_SYMBOL_PREFIX
//
// The struct is filled in the list's order, which is the order of its members,
// so a function added to a list needs nothing here. TM_STATIC_TABLE alone makes
// the table (kStaticCurlApi) for a loader with more to do.
#define TM_PASTE_EXPANDED(a, b) a##b
#define TM_PASTE(a, b) TM_PASTE_EXPANDED(a, b)
#define TM_STATIC_ENTRY(name) &::TM_PASTE(TM_SYMBOL_PREFIX, name),
#define TM_STATIC_TABLE(Api, FUNCTIONS) \
  constexpr Api kStatic##Api {          \
    FUNCTIONS(TM_STATIC_ENTRY)          \
  }
#define TM_BIND_STATICALLY(Api, Load, FUNCTIONS) \
  TM_STATIC_TABLE(Api, FUNCTIONS);               \
  decltype(Load()) Load() {                      \
    return &kStatic##Api;                        \
  }

namespace tarmesh::http {
namespace {

#define TM_SYMBOL_PREFIX curl_
TM_STATIC_TABLE(CurlApi, TM_CURL_FUNCTIONS);
#undef TM_SYMBOL_PREFIX

// While libcurl initialises, its call that sets OpenSSL up is only noted (see
// __wrap_OPENSSL_init_ssl below): OpenSSL is set up when the first https
// request needs it, so a run that only speaks http never pays for it.
bool g_deferring_openssl = false;
std::uint64_t g_deferred_openssl_options = 0;

Status SetUp() {
  g_deferring_openssl = true;
  // Done once per process, and only by a client that sends something.
  const CURLcode code = kStaticCurlApi.global_init(CURL_GLOBAL_DEFAULT);
  g_deferring_openssl = false;
  if (code != CURLE_OK)
    return Error(std::string("cannot set up libcurl: ") + kStaticCurlApi.easy_strerror(code));
  return {};
}

// OpenSSL as the program needs it, with what libcurl asked for when it
// initialised. The system's configuration file is read as before (engines it
// names are still loaded). Left out:
// - the clean-up at exit: a run ends right after its last request, and
//   tearing down providers, tables and error texts then only delays the exit;
// - loading every error text of libcrypto and libssl into their tables at
//   start-up: most runs never report an OpenSSL error, so the texts are loaded
//   when the first one is asked for (the wrappers below), and every message
//   reads as it does with the shared library;
// - the built-in engines, which libcurl loads for its engine options (this
//   program sets none): TLS fetches its algorithms from the providers, and an
//   engine that the configuration names is still loaded from its module (the
//   engine that loads modules is set up when one is looked up).
// The tables of every cipher and digest by their old names stay: an engine
// that the configuration makes the default for a cipher is reached through
// them, and certificate checks find their digest there.
// Before it starts, the pages it is about to touch for the first time are made
// present at once (prefault.h): the code it runs, and the heap where its
// tables and the first connection's buffers go (some 500 KiB).
constexpr std::size_t kTlsHeap = std::size_t{640} << 10;

Status SetUpOpenssl() {
  prefault::ProgramText();
  prefault::Heap(kTlsHeap);
  const std::uint64_t options =
      (g_deferred_openssl_options & ~std::uint64_t{OPENSSL_INIT_ENGINE_ALL_BUILTIN}) |
      OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
  if (OPENSSL_init_ssl(options, nullptr) != 1) {
    return Error("cannot set up libcurl: OpenSSL cannot be initialised");
  }
  return {};
}

}  // namespace

// Linked in: nothing to load, and libcurl's own set-up is quick without OpenSSL.
const bool kLoadCurlTakesLong = false;

Result<const CurlApi*> LoadCurl() {
  static const Status ready = SetUp();
  if (!ready) return ready.error();
  return &kStaticCurlApi;
}

#define TM_SYMBOL_PREFIX
TM_BIND_STATICALLY(ZlibApi, LoadZlib, TM_ZLIB_FUNCTIONS)
#undef TM_SYMBOL_PREFIX

// OpenSSL is ready once libcurl has set it up, as with the shared libraries.
#define TM_SYMBOL_PREFIX
TM_STATIC_TABLE(OpensslApi, TM_OPENSSL_FUNCTIONS);
#undef TM_SYMBOL_PREFIX

Result<const OpensslApi*> LoadOpenssl() {
  if (auto curl = LoadCurl(); !curl) return std::move(curl).error();
  static const Status ready = SetUpOpenssl();
  if (!ready) return ready.error();
  return &kStaticOpensslApi;
}

}  // namespace tarmesh::http

// The program is linked with --wrap for each of these functions (see
// cmake/bundled_curl.cmake): every call from libcurl, OpenSSL's other parts or
// our code comes here first and finds the error texts loaded.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {
// OpenSSL's own loaders of the texts (libcrypto's, with the library names, and
// libssl's); its initialisation runs the same two unless told not to.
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

// libcurl's own call while it initialises is noted for later (see SetUp);
// every other call, OpenSSL's own included, goes through.
int __real_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  if (tarmesh::http::g_deferring_openssl && settings == nullptr) {
    tarmesh::http::g_deferred_openssl_options |= options;
    return 1;
  }
  return __real_OPENSSL_init_ssl(options, settings);
}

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
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
