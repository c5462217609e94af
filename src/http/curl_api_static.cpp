// The entry point tables of curl_api.h bound to the libraries linked into the
// program (the standalone build): nothing is loaded, every loader returns a
// table of the functions' own addresses, fixed when the program is linked.
#include "http/curl_api.h"

#include <openssl/crypto.h>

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

namespace http {
namespace {

#define TM_SYMBOL_PREFIX curl_
TM_STATIC_TABLE(CurlApi, TM_CURL_FUNCTIONS);
#undef TM_SYMBOL_PREFIX

// OpenSSL as the program needs it, set before libcurl initialises it (which
// adds the configuration file, the error strings and the built-in engines, as
// the shared library does). The one difference: no clean-up at exit. A run
// ends right after its last request, and tearing down OpenSSL's providers,
// tables and error strings then only delays the exit.
bool SetUpOpenSsl() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static const bool ready = SetUpOpenSsl();
  if (!ready) return Error("cannot load libcurl: OpenSSL cannot be initialised");
  return &kStaticCurlApi;
}

}  // namespace http
