#include "http/trust.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarmesh::http::trust {
namespace {

const OpensslApi* g_ssl = nullptr;  // for the verification callbacks

// Refuses proxy certificates (RFC 3820) whatever the environment says.
int RefuseProxyCertificates(int ok, X509_STORE_CTX* context) {
  X509* certificate = g_ssl->X509_STORE_CTX_get_current_cert(context);
  if (certificate != nullptr && (g_ssl->X509_get_extension_flags(certificate) & EXFLAG_PROXY) != 0) {
    g_ssl->X509_STORE_CTX_set_error(context, X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED);
    return 0;
  }
  return ok;
}

// One DER element: its tag and where its contents and the whole element end.
struct Element {
  unsigned char tag = 0;
  std::size_t start = 0;     // of the whole element
  std::size_t contents = 0;  // of the contents
  std::size_t end = 0;       // past the contents
};

std::optional<Element> ReadElement(std::string_view der, std::size_t at) {
  if (at + 2 > der.size()) return std::nullopt;
  Element element{.tag = static_cast<unsigned char>(der[at]), .start = at, .contents = 0, .end = 0};
  std::size_t length = static_cast<unsigned char>(der[at + 1]);
  std::size_t next = at + 2;
  if (length >= 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || next + bytes > der.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = (length << 8) | static_cast<unsigned char>(der[next + i]);
    next += bytes;
  }
  if (length > der.size() - next) return std::nullopt;
  element.contents = next;
  element.end = next + length;
  return element;
}

constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kBase64 = MakeBase64Table();

// Decodes base64 with line breaks and blanks in it; false when malformed.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::int8_t value = kBase64[static_cast<unsigned char>(c)];
    if (value < 0 || padding > 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return false;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return true;
}

}  // namespace

std::vector<Certificate> PemCertificates(std::string_view text) {
  std::vector<Certificate> found;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t type_start = at + kBegin.size();
    const std::size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    const std::string_view type = text.substr(type_start, type_end - type_start);
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_start = type_end + kDashes.size();
    const std::size_t body_end = text.find(end_line, body_start);
    if (body_end == std::string_view::npos) break;
    at = body_end + end_line.size();
    if (type != "CERTIFICATE" && type != "TRUSTED CERTIFICATE") continue;
    Certificate certificate{.trusted_form = type == "TRUSTED CERTIFICATE", .der = {}};
    if (!DecodeBase64(text.substr(body_start, body_end - body_start), certificate.der)) continue;
    found.push_back(std::move(certificate));
  }
  return found;
}

std::optional<std::string_view> SubjectOf(std::string_view der) {
  constexpr unsigned char kSequence = 0x30;
  auto certificate = ReadElement(der, 0);
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  auto field = ReadElement(der, certificate->contents);  // tbsCertificate
  if (!field || field->tag != kSequence) return std::nullopt;
  const std::size_t tbs_end = field->end;
  field = ReadElement(der, field->contents);
  if (field && field->tag == 0xA0) field = ReadElement(der, field->end);  // the version
  // serialNumber, signature, issuer, validity, then the subject.
  for (int skip = 0; skip < 4 && field; ++skip) field = ReadElement(der, field->end);
  if (!field || field->tag != kSequence || field->end > tbs_end) return std::nullopt;
  return der.substr(field->start, field->end - field->start);
}

// The file's certificates, decoded and added to the store as chains need them.
struct Store::Bundle {
  std::vector<Certificate> certificates;
  std::vector<std::optional<std::string_view>> subjects;
  std::vector<bool> added;
  bool all_added = false;
};

namespace {

// The bundles of the stores alive, for the callbacks (one thread uses them).
std::vector<std::pair<X509_STORE*, Store::Bundle*>>& Bundles() {
  static std::vector<std::pair<X509_STORE*, Store::Bundle*>> bundles;
  return bundles;
}

Store::Bundle* BundleOf(X509_STORE* store) {
  for (const auto& [owner, bundle] : Bundles()) {
    if (owner == store) return bundle;
  }
  return nullptr;
}

void Add(Store::Bundle& bundle, X509_STORE* store, std::size_t index) {
  bundle.added[index] = true;
  const Certificate& certificate = bundle.certificates[index];
  const auto* der = reinterpret_cast<const unsigned char*>(certificate.der.data());
  const long length = static_cast<long>(certificate.der.size());
  X509* x509 = certificate.trusted_form ? g_ssl->d2i_X509_AUX(nullptr, &der, length)
                                        : g_ssl->d2i_X509(nullptr, &der, length);
  if (x509 == nullptr) return;
  g_ssl->X509_STORE_add_cert(store, x509);
  g_ssl->X509_free(x509);
}

// Adds the file's certificates whose subject is `name`; true when any was new.
bool AddMatching(X509_STORE* store, const X509_NAME* name) {
  Store::Bundle* bundle = BundleOf(store);
  if (bundle == nullptr || bundle->all_added) return false;
  const unsigned char* der = nullptr;
  std::size_t length = 0;
  if (g_ssl->X509_NAME_get0_der(name, &der, &length) != 1) return false;
  const std::string_view wanted(reinterpret_cast<const char*>(der), length);
  bool added = false;
  for (std::size_t i = 0; i < bundle->certificates.size(); ++i) {
    if (!bundle->added[i] && bundle->subjects[i] == wanted) {
      Add(*bundle, store, i);
      added = true;
    }
  }
  return added;
}

// The rest of the file, for names encoded otherwise than the issuer's
// (OpenSSL compares names in a canonical form) and for chains that end untrusted.
bool AddAll(X509_STORE* store) {
  Store::Bundle* bundle = BundleOf(store);
  if (bundle == nullptr || bundle->all_added) return false;
  for (std::size_t i = 0; i < bundle->certificates.size(); ++i) {
    if (!bundle->added[i]) Add(*bundle, store, i);
  }
  bundle->all_added = true;
  return true;
}

int GetIssuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) {
  const int found = g_ssl->X509_STORE_CTX_get1_issuer(issuer, context, certificate);
  if (found != 0) return found;
  X509_STORE* store = g_ssl->X509_STORE_CTX_get0_store(context);
  if (AddMatching(store, g_ssl->X509_get_issuer_name(certificate))) {
    const int again = g_ssl->X509_STORE_CTX_get1_issuer(issuer, context, certificate);
    if (again != 0) return again;
  }
  if (!AddAll(store)) return 0;
  return g_ssl->X509_STORE_CTX_get1_issuer(issuer, context, certificate);
}

STACK_OF(X509) * LookupCertificates(X509_STORE_CTX* context, const X509_NAME* name) {
  AddMatching(g_ssl->X509_STORE_CTX_get0_store(context), name);
  return g_ssl->X509_STORE_CTX_get1_certs(context, name);
}

}  // namespace

Store::~Store() {
  std::erase_if(Bundles(), [this](const auto& entry) { return entry.first == store_; });
  if (store_ != nullptr) ssl_->X509_STORE_free(store_);
}

Result<std::unique_ptr<Store>> Load(const OpensslApi& ssl, const std::string& file, const std::string& dir) {
  g_ssl = &ssl;
  std::unique_ptr<Store> store(new Store());
  store->ssl_ = &ssl;
  store->store_ = ssl.X509_STORE_new();
  if (store->store_ == nullptr) return Error("cannot create the trust store: out of memory");
  ssl.X509_STORE_set_verify_cb(store->store_, RefuseProxyCertificates);
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in.is_open()) text << in.rdbuf();
    auto bundle = std::make_unique<Store::Bundle>();
    bundle->certificates = PemCertificates(text.view());
    std::size_t usable = 0;
    for (const Certificate& certificate : bundle->certificates) {
      bundle->subjects.push_back(SubjectOf(certificate.der));
      if (bundle->subjects.back()) ++usable;
    }
    if (usable == 0) return Error("error setting certificate file: " + file);
    bundle->added.assign(bundle->certificates.size(), false);
    Bundles().emplace_back(store->store_, bundle.get());
    store->bundle_ = std::move(bundle);
    ssl.X509_STORE_set_get_issuer(store->store_, GetIssuer);
    ssl.X509_STORE_set_lookup_certs(store->store_, LookupCertificates);
  }
  if (!dir.empty()) {
    // Only records the directory: certificates are read when a chain needs them.
    ssl.X509_STORE_load_path(store->store_, dir.c_str());
    ssl.ERR_clear_error();
  }
  return store;
}

}  // namespace tarmesh::http::trust
