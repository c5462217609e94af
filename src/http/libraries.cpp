/*
 * Opens zlib and OpenSSL with dlopen and fills a table of function pointers from the name lists in
 * libraries.h. A library that will not open, or lacks a listed function, gives an Error instead of
 * a partly filled table. The public loaders keep the first outcome in a static and hand out a
 * pointer into it.
 */
#include "http/libraries.h"

#include <string>

#include <dlfcn.h>

#include "http/startup.h"

namespace tarmesh::http {
namespace {

// The shared libraries' names as the runtime packages install them.
constexpr const char* kZlibLibrary = "libz.so.1";
constexpr const char* kSslLibrary = "libssl.so.3";
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The libraries stay loaded for the rest of the process: nothing closes them.
Result<ZlibApi> load_zlib() {
  // RTLD_NOW makes unresolved symbols fail here, not at a later call into the library.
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
  void* crypto = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (crypto == nullptr) return Error(std::string("cannot load OpenSSL: ") + ::dlerror());
  void* ssl = ::dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL);
  if (ssl == nullptr) return Error(std::string("cannot load OpenSSL: ") + ::dlerror());
  OpensslApi api{};
// SSL_new, for one, is not in libcrypto: the first dlsym gives null and the second finds it in
// libssl.
#define TM_OPENSSL_RESOLVE(name)                                                                 \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(crypto, #name));                       \
  if (api.name == nullptr) api.name = reinterpret_cast<decltype(api.name)>(::dlsym(ssl, #name)); \
  if (api.name == nullptr) return Error("cannot load OpenSSL: no function " #name);
  TM_OPENSSL_FUNCTIONS(TM_OPENSSL_RESOLVE)
#undef TM_OPENSSL_RESOLVE
  if (Status ready = startup::SetUpOpenssl(api); !ready) return std::move(ready).error();
  return api;
}

}  // namespace

Result<const ZlibApi*> LoadZlib() {
  // A failure is kept too: later calls return the same error without trying again.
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
