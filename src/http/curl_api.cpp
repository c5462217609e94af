#include "http/curl_api.h"

#include <string>

#include <dlfcn.h>

namespace http {
namespace {

// The shared library's name as the runtime package installs it.
constexpr const char* kLibrary = "libcurl.so.4";

Result<CurlApi> load() {
  // The library stays loaded for the rest of the process: nothing closes it.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Error(std::string("cannot load libcurl: ") + ::dlerror());
  CurlApi api{};
#define TM_CURL_RESOLVE(name)                                                       \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, "curl_" #name)); \
  if (api.name == nullptr) return Error("cannot load libcurl: no function curl_" #name);
  TM_CURL_FUNCTIONS(TM_CURL_RESOLVE)
#undef TM_CURL_RESOLVE
  return api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static const Result<CurlApi> loaded = load();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace http
