// The trusted root certificates, loaded once per client and shared by every TLS connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/libraries.h"
#include "util/error.h"

namespace tarmesh::http::trust {

// The DER bytes of a PEM block of type CERTIFICATE or TRUSTED CERTIFICATE.
struct Certificate {
  bool trusted_form = false;  // "TRUSTED CERTIFICATE": DER followed by OpenSSL's trust settings
  std::string der;
};

// A certificate block of a PEM text, not yet decoded.
struct PemBlock {
  bool trusted_form = false;
  std::string_view base64;   // the block's body, line breaks included
  std::size_t der_size = 0;  // the bytes its base64 decodes to
};

// Every certificate block of a PEM text, in order; blocks of other types and
// blocks whose base64 is malformed are skipped.
std::vector<PemBlock> PemBlocks(std::string_view text);

// The first `limit` bytes (all when fewer) that a block's base64 decodes to.
std::string DecodeBlock(const PemBlock& block, std::size_t limit = std::string::npos);

// PemBlocks, decoded.
std::vector<Certificate> PemCertificates(std::string_view text);

// The DER encoding of a certificate's subject name, read from its DER without
// parsing the rest (nothing when the DER is not a certificate's outline).
std::optional<std::string_view> SubjectOf(std::string_view der);

// The same from the first bytes of a DER of `total` bytes: nothing also when
// the outline up to the end of the subject is not within those first bytes.
std::optional<std::string_view> SubjectOf(std::string_view first_bytes, std::size_t total);

// A store holding the certificates of a PEM file and looking up issuers in a
// hashed directory. The file's certificates are only decoded when a chain
// asks for their subject name: OpenSSL decodes a certificate's public key as
// it reads it, which for a system bundle costs far more than one handshake.
// Reading the file decodes only the first bytes of each certificate, as far
// as its subject name.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  X509_STORE* get() const { return store_; }

  struct Bundle;
  // Bytes in memory of their own (mapped, made present when mapped).
  struct Text {
    Text() = default;
    ~Text();
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Moves the bytes to a mapping of `bytes` (> size); false when none can be made.
    bool Grow(std::size_t bytes);
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

 private:
  friend Result<std::unique_ptr<Store>> Load(const OpensslApi&, const std::string&, const std::string&);
  Store() = default;
  const OpensslApi* ssl_ = nullptr;
  X509_STORE* store_ = nullptr;
  std::unique_ptr<Bundle> bundle_;
};

// The certificates of a trust file, read whole; each is decoded only when a
// chain asks for its subject name.
struct Store::Bundle {
  Text text;  // the file
  std::vector<PemBlock> certificates;
  std::vector<std::optional<std::string>> subjects;  // of each certificate, when its outline holds one
  std::vector<bool> added;                           // to the store
  bool all_added = false;
};

// The most a trust file may hold. A system bundle holds about 220 KB; a file
// that is larger is not read (it is kept in memory for the whole run).
constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

// Whether `name` is one that OpenSSL's hashed-directory lookup opens for a
// certificate: eight lower-case hex digits (the subject's hash), a dot, a number.
bool IsHashedCertificateName(std::string_view name);

// The roots a store is made of, read without OpenSSL: the certificates of
// `file` (when not empty), or nothing (a null bundle) when the file gives none
// and one of the hashed directories `dir` (':'-separated, when not empty)
// holds a certificate under a hashed name; the directories are only looked at
// then. A file that is missing, unreadable, empty, larger than kMaxFileSize or
// not a regular file (a FIFO or a device is never opened for reading, so none
// can stall the run) gives none. When nothing gives a root, fails with a text
// that names every file and directory tried and why each gave none:
// "no trusted root certificate found; tried file "/a.pem" (no such file or
// directory), directory "/etc/ssl/certs" (no certificate named by its subject hash)".
Result<std::unique_ptr<Store::Bundle>> ReadRoots(const std::string& file, const std::string& dir);

// The store for the roots ReadRoots finds in `file` and `dir`, failing as it
// does. Proxy certificates are never accepted in a chain.
Result<std::unique_ptr<Store>> Load(const OpensslApi& ssl, const std::string& file, const std::string& dir);

}  // namespace tarmesh::http::trust
