// libcurl's, zlib's and OpenSSL's entry points, loaded on first use rather than when the program starts.
#pragma once

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "util/error.h"

namespace tarmesh::http {

// The libcurl functions the transport calls. Runs that stop before a client
// is made (-version, -h, a bad command line) never load libcurl and its TLS
// and compression libraries, which costs more than the rest of start-up. Once
// the command line is good, the default build starts loading them on a second
// thread (Client::Prepare), so a run whose input then turns out bad has loaded
// them too, and waits for the loading before it exits.
#define TM_CURL_FUNCTIONS(X) \
  X(global_init)             \
  X(easy_init)               \
  X(easy_cleanup)            \
  X(easy_setopt)             \
  X(easy_getinfo)            \
  X(easy_strerror)           \
  X(easy_pause)              \
  X(multi_init)              \
  X(multi_setopt)            \
  X(multi_cleanup)           \
  X(multi_add_handle)        \
  X(multi_remove_handle)     \
  X(multi_perform)           \
  X(multi_poll)              \
  X(multi_info_read)         \
  X(multi_strerror)          \
  X(slist_append)            \
  X(slist_free_all)

// The zlib functions of the gzip decoder (zlib is loaded with libcurl anyway).
#define TM_ZLIB_FUNCTIONS(X) \
  X(inflateInit2_)           \
  X(inflate)                 \
  X(inflateReset)            \
  X(inflateEnd)

// The OpenSSL functions of the shared trust store. libcurl has loaded libssl
// and libcrypto by the time they are needed.
#define TM_OPENSSL_FUNCTIONS(X)      \
  X(d2i_X509)                        \
  X(d2i_X509_AUX)                    \
  X(X509_free)                       \
  X(X509_get_extension_flags)        \
  X(X509_STORE_new)                  \
  X(X509_STORE_free)                 \
  X(X509_STORE_add_cert)             \
  X(X509_STORE_load_path)            \
  X(X509_STORE_set_verify_cb)        \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_set_error)        \
  X(X509_STORE_CTX_get0_store)       \
  X(X509_STORE_CTX_get1_issuer)      \
  X(X509_STORE_CTX_get1_certs)       \
  X(X509_STORE_set_get_issuer)       \
  X(X509_STORE_set_lookup_certs)     \
  X(X509_get_issuer_name)            \
  X(X509_NAME_get0_der)              \
  X(SSL_CTX_set1_cert_store)         \
  X(ERR_clear_error)

// One member per function of a list: libcurl's members leave the functions'
// `curl_` off, the others are named as the functions are. (`name` is an
// identifier, not an expression: there is no precedence for parentheses to
// protect.) curl_api_static.cpp has the matching entries, TM_CURL_ENTRY and
// TM_PLAIN_ENTRY.
#define TM_CURL_MEMBER(name) decltype(&::curl_##name) name;  // NOLINT(bugprone-macro-parentheses)
#define TM_PLAIN_MEMBER(name) decltype(&::name) name;        // NOLINT(bugprone-macro-parentheses)

struct CurlApi {
  TM_CURL_FUNCTIONS(TM_CURL_MEMBER)
};
struct ZlibApi {
  TM_ZLIB_FUNCTIONS(TM_PLAIN_MEMBER)
};
struct OpensslApi {
  TM_OPENSSL_FUNCTIONS(TM_PLAIN_MEMBER)
};

#undef TM_CURL_MEMBER
#undef TM_PLAIN_MEMBER

// Loads libcurl once per process and returns its entry points, or why it could
// not be loaded ("cannot load libcurl: ..."). Safe to call from several
// threads: the first call loads, the others wait for it.
Result<const CurlApi*> LoadCurl();

// Whether LoadCurl has real work to do (loading shared libraries), so that
// starting it early on another thread pays for the thread (Client::Prepare):
// start-up device 7 of the default build (bench/RESULTS.md; left out with
// -DTM_DEVICES_OFF=7). Not in the standalone build (TM_BUNDLED_CURL), whose
// libraries are linked in.
#if defined(TM_BUNDLED_CURL) || defined(TM_DEVICE_OFF_7)
inline constexpr bool kLoadCurlTakesLong = false;
#else
inline constexpr bool kLoadCurlTakesLong = true;
#endif

// Loads zlib once per process ("cannot load zlib: ...").
Result<const ZlibApi*> LoadZlib();

// OpenSSL's entry points, from the copies libcurl loaded ("cannot load OpenSSL: ...").
Result<const OpensslApi*> LoadOpenssl();

}  // namespace tarmesh::http
