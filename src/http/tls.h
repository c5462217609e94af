// TLS on OpenSSL for the client's connections: one context per client, one session per connection.
#pragma once

#include <memory>
#include <string>

#include "http/libraries.h"
#include "http/trust.h"
#include "util/error.h"

namespace tarmesh::http {

// Versions 1.2 and 1.3, OpenSSL's default suites and the RSA key-exchange
// suites of TLS 1.2, no application protocols, no client certificate; with
// verification, the chain against the client's trust store and the name or
// address of the host.
class TlsContext {
 public:
  // Loads OpenSSL and, when `verify`, the trust store (trust::ChooseSources:
  // SSL_CERT_FILE, SSL_CERT_DIR or the system's bundle and folders). Fails with
  // "cannot load OpenSSL: ..." or "TLS trust store unusable: ...".
  static Result<std::unique_ptr<TlsContext>> New(bool verify);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for the connected socket `fd` to `host` (a name or an IP
  // address, without brackets): the name goes out as the server name, and
  // verification checks the certificate against it. Nothing when OpenSSL is
  // out of memory.
  SSL* NewSession(int fd, const std::string& host) const;

  // The cause of a failed handshake of `session`, whose last call returned
  // `code` (SSL_get_error's value), `errnum` the system's error at that point:
  // "TLS handshake: certificate verify failed: <OpenSSL's reason>" when
  // verification refused the server, "TLS handshake failed: <reason>" otherwise,
  // saying so when the server asked for a client certificate.
  std::string HandshakeError(SSL* session, int code, int errnum) const;

  // Whether the server asked `session` for a client certificate (none is sent).
  bool AskedForCertificate(SSL* session) const;

  // OpenSSL's text of the first queued error (and the queue emptied), empty when none.
  std::string TakeErrorText() const;

  const OpensslApi& api() const { return *ssl_; }

 private:
  TlsContext() = default;
  const OpensslApi* ssl_ = nullptr;
  SSL_CTX* context_ = nullptr;
  std::unique_ptr<trust::Store> trust_;
  bool verify_ = true;
};

}  // namespace tarmesh::http
