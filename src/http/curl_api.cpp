#include "http/curl_api.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace tarmesh::http {
namespace {

// The shared libraries' names as the runtime packages install them.
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kZlibLibrary = "libz.so.1";
constexpr const char* kSslLibrary = "libssl.so.3";
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

Result<CurlApi> load_curl() {
  // The library stays loaded for the rest of the process: nothing closes it.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Error(std::string("cannot load libcurl: ") + ::dlerror());
  CurlApi api{};
#define TM_CURL_RESOLVE(name)                                                       \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, "curl_" #name)); \
  if (api.name == nullptr) return Error("cannot load libcurl: no function curl_" #name);
  TM_CURL_FUNCTIONS(TM_CURL_RESOLVE)
#undef TM_CURL_RESOLVE
  // Done once per process, and only by a client that sends something, so a run
  // that never talks to the network pays nothing for the library.
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error(std::string("cannot set up libcurl: ") + api.easy_strerror(code));
  }
  return api;
}

Result<ZlibApi> load_zlib() {
  void* library = ::dlopen(kZlibLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Error(std::string("cannot load zlib: ") + ::dlerror());
  ZlibApi api{};
#define TM_ZLIB_RESOLVE(name)                                               \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name)); \
  if (api.name == nullptr) return Error("cannot load zlib: no function " #name);
  TM_ZLIB_FUNCTIONS(TM_ZLIB_RESOLVE)
#undef TM_ZLIB_RESOLVE
  return api;
}

Result<OpensslApi> load_openssl() {
  // libcurl depends on both libraries, so they are in the process already.
  if (auto curl = LoadCurl(); !curl) return std::move(curl).error();
  void* ssl = ::dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  void* crypto = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (ssl == nullptr || crypto == nullptr) return Error("cannot load OpenSSL: libcurl did not load it");
  OpensslApi api{};
#define TM_OPENSSL_RESOLVE(name)                                                                 \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(crypto, #name));                       \
  if (api.name == nullptr) api.name = reinterpret_cast<decltype(api.name)>(::dlsym(ssl, #name)); \
  if (api.name == nullptr) return Error("cannot load OpenSSL: no function " #name);
  TM_OPENSSL_FUNCTIONS(TM_OPENSSL_RESOLVE)
#undef TM_OPENSSL_RESOLVE
  return api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static const Result<CurlApi> loaded = load_curl();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

Result<const ZlibApi*> LoadZlib() {
  static const Result<ZlibApi> loaded = load_zlib();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

Result<const OpensslApi*> LoadOpenssl() {
  static const Result<OpensslApi> loaded = load_openssl();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace tarmesh::http
