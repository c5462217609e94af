// The trusted root certificates, loaded once per client and shared by every TLS connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/curl_api.h"
#include "util/error.h"

namespace http::trust {

// The DER bytes of a PEM block of type CERTIFICATE or TRUSTED CERTIFICATE.
struct Certificate {
  bool trusted_form = false;  // "TRUSTED CERTIFICATE": DER followed by OpenSSL's trust settings
  std::string der;
};

// Every certificate block of a PEM text, in order; blocks of other types and
// blocks whose base64 is malformed are skipped.
std::vector<Certificate> PemCertificates(std::string_view text);

// A store holding the certificates of `file` (when not empty) and looking up
// issuers in the hashed directory `dir` (when not empty) as chains need them.
// Fails with "error setting certificate file: <file>" when the file cannot be
// read or holds no certificate. Proxy certificates are never accepted in a chain.
Result<X509_STORE*> Load(const OpensslApi& ssl, const std::string& file, const std::string& dir);

}  // namespace http::trust
