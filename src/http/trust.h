// The trusted root certificates, loaded once per client and shared by every TLS connection.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/libraries.h"
#include "util/error.h"
#include "util/fd.h"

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

// The next certificate block of `text` from `at` on, with `at` moved past it
// and past the blocks of other types and the malformed ones before it.
// Nothing when no whole block follows; `at` is then where the search goes on
// once more of the text is at hand.
std::optional<PemBlock> NextPemBlock(std::string_view text, std::size_t& at);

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

// The bundles that distributions keep their trusted roots in, in the order
// they are tried when neither SSL_CERT_FILE nor SSL_CERT_DIR is set; the
// first that gives a root serves, and the rest are not looked at.
inline constexpr std::array<std::string_view, 7> kSystemBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo; Arch and Alpine link it
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch (what its ca-certificates.crt links)
};

// The hashed directories of the system's roots, for issuers (and for roots
// when no bundle gives one).
inline constexpr std::array<std::string_view, 2> kSystemDirectories = {
    "/etc/ssl/certs",      // Debian, Ubuntu, SUSE, Arch, Alpine
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

// Where the trusted roots are looked for: the first of `files` that gives a
// root serves, and the hashed `directories` serve the issuers a chain asks
// for; a directory must hold a certificate under a hashed name when no file
// gives a root.
struct Sources {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

// The sources for SSL_CERT_FILE's and SSL_CERT_DIR's values (`file`, `dir`:
// null or empty when unset): the file with the directories of `dir`
// (':'-separated, as OpenSSL splits it) or else the system's; the directories
// of `dir` alone; or, when neither is set, kSystemBundles and
// kSystemDirectories. `root` goes before each system path (tests lay out a
// system's files under a directory of their own).
Sources ChooseSources(const char* file, const char* dir, std::string_view root = "");

// A store holding the certificates of a PEM file and looking up issuers in
// hashed directories. The file is read as far as its first certificate, and
// the rest only when a chain asks for an issuer that the directories do not
// hold; each certificate is decoded only when a chain asks for its subject
// name: OpenSSL decodes a certificate's public key as it reads it, which for
// a system bundle costs far more than one handshake (20 ms for Debian's 150
// roots, against 6.5 ms for a whole https run).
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
  friend Result<std::unique_ptr<Store>> Load(const OpensslApi&, const Sources&);
  Store() = default;
  const OpensslApi* ssl_ = nullptr;
  X509_STORE* store_ = nullptr;
  std::unique_ptr<Bundle> bundle_;
};

// The certificates of a trust file, found as far as the file has been read.
struct Store::Bundle {
  struct Entry {
    PemBlock block;                      // its base64 lies in `text`
    std::optional<std::string> subject;  // when its outline holds one
    // LooseName of the subject, once a lookup has asked for it ("" when none)
    std::optional<std::string> loose_name;
    bool added = false;  // to the store
  };
  Text text;                  // the file, as far as read
  sys::Fd rest;               // the file while more of it is to be read
  std::size_t file_size = 0;  // as it was when opened
  std::size_t searched = 0;   // how far `text` has been searched for certificates
  std::vector<Entry> certificates;
  // Whether the whole file has been read and searched.
  bool complete() const { return !rest.valid() && searched == text.size; }
};

// The most a trust file may hold. A system bundle holds about 220 KB; a file
// that is larger is not read (it is kept in memory for the whole run).
constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

// Whether `name` is one that OpenSSL's hashed-directory lookup opens for a
// certificate: eight lower-case hex digits (the subject's hash), a dot, a number.
bool IsHashedCertificateName(std::string_view name);

// The roots a store is made of, read without OpenSSL: the first file of
// `sources` that holds a certificate, read as far as that certificate; or
// nothing (a null bundle) when no file does and one of the directories holds
// a certificate under a hashed name (the directories are only looked at
// then). A file that is missing, unreadable, empty, larger than kMaxFileSize
// or not a regular file (a FIFO or a device is never opened for reading, so
// none can stall the run) gives none. When nothing gives a root, fails with a
// text that names every file and directory tried and why each gave none:
// "no trusted root certificate found; tried file "/a.pem" (no such file or
// directory), directory "/etc/ssl/certs" (no certificate named by its subject hash)".
Result<std::unique_ptr<Store::Bundle>> ReadRoots(const Sources& sources);

// Reads and searches the rest of a bundle's file (ReadRoots stops at its
// first certificate). A file that can no longer be read, or has grown past
// kMaxFileSize, keeps the certificates found so far.
void ReadAll(Store::Bundle& bundle);

// The letters and digits of a name's values (DER of a Name), lower case and
// sorted: the same for any two names that OpenSSL's comparison finds equal,
// whatever string types, letter case and blanks they are encoded with.
// Nothing when the DER is not a Name.
std::optional<std::string> LooseName(std::string_view der);

// The store for the roots ReadRoots finds in `sources`, failing as it does.
// Proxy certificates are never accepted in a chain.
Result<std::unique_ptr<Store>> Load(const OpensslApi& ssl, const Sources& sources);

}  // namespace tarmesh::http::trust
