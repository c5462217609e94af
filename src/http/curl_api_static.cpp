// The entry point tables of curl_api.h bound to the libraries linked into the
// program (the standalone build): nothing is loaded, every loader returns a
// table of the functions' own addresses, fixed when the program is linked.
#include <utility>

#include "http/curl_api.h"
#include "http/startup.h"

// One entry per function of a list, matching curl_api.h's TM_CURL_MEMBER and
// TM_PLAIN_MEMBER: the struct is filled in the list's order, which is the
// order of its members, so a function added to a list needs nothing here.
#define TM_CURL_ENTRY(name) &::curl_##name,
#define TM_PLAIN_ENTRY(name) &::name,

namespace tarmesh::http {
namespace {

constexpr CurlApi kCurl{TM_CURL_FUNCTIONS(TM_CURL_ENTRY)};
constexpr ZlibApi kZlib{TM_ZLIB_FUNCTIONS(TM_PLAIN_ENTRY)};
constexpr OpensslApi kOpenssl{TM_OPENSSL_FUNCTIONS(TM_PLAIN_ENTRY)};

}  // namespace

Result<const CurlApi*> LoadCurl() {
  // libcurl's own set-up is quick without OpenSSL's (startup.h, device 9).
  static const Status ready = startup::SetUpCurl(kCurl);
  if (!ready) return ready.error();
  return &kCurl;
}

Result<const ZlibApi*> LoadZlib() {
  return &kZlib;
}

// OpenSSL is ready once libcurl has set it up, as with the shared libraries.
Result<const OpensslApi*> LoadOpenssl() {
  if (auto curl = LoadCurl(); !curl) return std::move(curl).error();
  static const Status ready = startup::SetUpOpenssl();
  if (!ready) return ready.error();
  return &kOpenssl;
}

}  // namespace tarmesh::http
