// The trusted root certificates, loaded once per client and shared by every TLS connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/curl_api.h"
#include "util/error.h"

namespace tarmesh::http::trust {

// The DER bytes of a PEM block of type CERTIFICATE or TRUSTED CERTIFICATE.
struct Certificate {
  bool trusted_form = false;  // "TRUSTED CERTIFICATE": DER followed by OpenSSL's trust settings
  std::string der;
};

// Every certificate block of a PEM text, in order; blocks of other types and
// blocks whose base64 is malformed are skipped.
std::vector<Certificate> PemCertificates(std::string_view text);

// The DER encoding of a certificate's subject name, read from its DER without
// parsing the rest (nothing when the DER is not a certificate's outline).
std::optional<std::string_view> SubjectOf(std::string_view der);

// A store holding the certificates of a PEM file and looking up issuers in a
// hashed directory. The file's certificates are only decoded when a chain
// asks for their subject name: OpenSSL decodes a certificate's public key as
// it reads it, which for a system bundle costs far more than one handshake.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  X509_STORE* get() const { return store_; }

  struct Bundle;

 private:
  friend Result<std::unique_ptr<Store>> Load(const OpensslApi&, const std::string&, const std::string&);
  Store() = default;
  const OpensslApi* ssl_ = nullptr;
  X509_STORE* store_ = nullptr;
  std::unique_ptr<Bundle> bundle_;
};

// The store for `file` (when not empty) and the hashed directory `dir` (when
// not empty). Fails with "error setting certificate file: <file>" when the file
// cannot be read or holds no certificate. Proxy certificates are never
// accepted in a chain.
Result<std::unique_ptr<Store>> Load(const OpensslApi& ssl, const std::string& file, const std::string& dir);

}  // namespace tarmesh::http::trust
