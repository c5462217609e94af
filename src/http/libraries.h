// zlib's and OpenSSL's entry points, loaded on first use rather than when the program starts.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "util/error.h"

namespace tarmesh::http {

// The zlib functions of the gzip decoder.
#define TM_ZLIB_FUNCTIONS(X) \
  X(inflateInit2_)           \
  X(inflate)                 \
  X(inflateReset)            \
  X(inflateEnd)

// The OpenSSL functions of the TLS connections and of the shared trust store.
// Runs that speak only http never load libssl and libcrypto, whose loading
// costs more than the rest of such a run (bench/RESULTS.md).
#define TM_OPENSSL_FUNCTIONS(X)      \
  X(OPENSSL_init_ssl)                \
  X(TLS_client_method)               \
  X(SSL_CTX_new)                     \
  X(SSL_CTX_free)                    \
  X(SSL_CTX_ctrl)                    \
  X(SSL_CTX_set_options)             \
  X(SSL_CTX_set_cipher_list)         \
  X(SSL_CTX_set_verify)              \
  X(SSL_CTX_set_client_cert_cb)      \
  X(SSL_CTX_set1_cert_store)         \
  X(SSL_new)                         \
  X(SSL_free)                        \
  X(SSL_set_fd)                      \
  X(SSL_ctrl)                        \
  X(SSL_set1_host)                   \
  X(SSL_get0_param)                  \
  X(SSL_set_ex_data)                 \
  X(SSL_get_ex_data)                 \
  X(SSL_connect)                     \
  X(SSL_read)                        \
  X(SSL_write)                       \
  X(SSL_pending)                     \
  X(SSL_get_error)                   \
  X(SSL_get_verify_result)           \
  X(SSL_get_wbio)                    \
  X(BIO_number_written)              \
  X(X509_VERIFY_PARAM_set1_ip_asc)   \
  X(X509_VERIFY_PARAM_set_hostflags) \
  X(X509_verify_cert_error_string)   \
  X(ERR_get_error)                   \
  X(ERR_reason_error_string)         \
  X(ERR_error_string_n)              \
  X(ERR_clear_error)                 \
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
  X(X509_NAME_get0_der)

// One member per function of a list, named as the function is. (`name` is an
// identifier, not an expression: there is no precedence for parentheses to
// protect.) libraries_static.cpp has the matching entries.
#define TM_LIBRARY_MEMBER(name) decltype(&::name) name;  // NOLINT(bugprone-macro-parentheses)

struct ZlibApi {
  TM_ZLIB_FUNCTIONS(TM_LIBRARY_MEMBER)
};
struct OpensslApi {
  TM_OPENSSL_FUNCTIONS(TM_LIBRARY_MEMBER)
};

#undef TM_LIBRARY_MEMBER

// Loads zlib once per process ("cannot load zlib: ..."). Safe to call from
// several threads: the first call loads, the others wait for it.
Result<const ZlibApi*> LoadZlib();

// Loads and sets up OpenSSL once per process ("cannot load OpenSSL: ..."),
// as LoadZlib. The standalone build (TM_STANDALONE) has both linked in, and
// its loaders only hand out the functions' addresses.
Result<const OpensslApi*> LoadOpenssl();

// Whether LoadOpenssl has real work to do (loading shared libraries), so that
// starting it early on another thread pays for the thread (Client::Prepare):
// start-up device 7 of the default build (bench/RESULTS.md; left out with
// -DTM_DEVICES_OFF=7).
#if defined(TM_STANDALONE) || defined(TM_DEVICE_OFF_7)
inline constexpr bool kLoadingTakesLong = false;
#else
inline constexpr bool kLoadingTakesLong = true;
#endif

}  // namespace tarmesh::http
