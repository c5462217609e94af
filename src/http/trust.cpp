#include "http/trust.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/quote.h"
#include "util/sys.h"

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

// The element's header must lie within `der`, and its contents within the
// first `total` bytes of the DER that `der` begins.
std::optional<Element> ReadElement(std::string_view der, std::size_t at, std::size_t total) {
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
  if (length > total - next) return std::nullopt;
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

bool IsBlank(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// The number of bytes that base64 with line breaks and blanks in it decodes
// to; nothing when malformed.
std::optional<std::size_t> DecodedSize(std::string_view text) {
  std::size_t digits = 0;
  int padding = 0;
  for (const char c : text) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (kBase64[static_cast<unsigned char>(c)] < 0 || padding > 0) return std::nullopt;
    ++digits;
  }
  if (digits % 4 == 1 || padding > 2) return std::nullopt;
  return digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
}

// Decodes well-formed base64 (DecodedSize says so) until `limit` bytes are out.
std::string DecodeBase64(std::string_view text, std::size_t limit) {
  // Room for every whole group and the last one; cut to the limit at the end.
  std::string out(std::min(limit, text.size() / 4 * 3) + 3, '\0');
  char* const first = out.data();
  char* const stop = first + std::min(limit, out.size());
  char* next = first;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (next >= stop) break;
    const std::int8_t value = kBase64[static_cast<unsigned char>(c)];
    if (value < 0) continue;  // blanks and padding
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      next[0] = static_cast<char>(bits >> 16);
      next[1] = static_cast<char>(bits >> 8);
      next[2] = static_cast<char>(bits);
      next += 3;
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) *next++ = static_cast<char>(bits >> 4);
  if (count == 3) {
    next[0] = static_cast<char>(bits >> 10);
    next[1] = static_cast<char>(bits >> 2);
    next += 2;
  }
  out.resize(std::min<std::size_t>(next - first, limit));
  return out;
}

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> found;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t type_start = at + kBegin.size();
    const std::size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    const std::string_view type = text.substr(type_start, type_end - type_start);
    const std::size_t body_start = type_end + kDashes.size();
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_end = text.find(end_line, body_start);
    if (body_end == std::string_view::npos) break;
    at = body_end + end_line.size();
    if (type != "CERTIFICATE" && type != "TRUSTED CERTIFICATE") continue;
    const std::string_view base64 = text.substr(body_start, body_end - body_start);
    const auto size = DecodedSize(base64);
    if (!size) continue;
    found.push_back(
        PemBlock{.trusted_form = type == "TRUSTED CERTIFICATE", .base64 = base64, .der_size = *size});
  }
  return found;
}

std::string DecodeBlock(const PemBlock& block, std::size_t limit) {
  return DecodeBase64(block.base64, limit);
}

std::vector<Certificate> PemCertificates(std::string_view text) {
  std::vector<Certificate> found;
  for (const PemBlock& block : PemBlocks(text)) {
    found.push_back(Certificate{.trusted_form = block.trusted_form, .der = DecodeBlock(block)});
  }
  return found;
}

std::optional<std::string_view> SubjectOf(std::string_view der) {
  return SubjectOf(der, der.size());
}

std::optional<std::string_view> SubjectOf(std::string_view first_bytes, std::size_t total) {
  constexpr unsigned char kSequence = 0x30;
  const std::string_view der = first_bytes.substr(0, total);
  auto certificate = ReadElement(der, 0, total);
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  auto field = ReadElement(der, certificate->contents, total);  // tbsCertificate
  if (!field || field->tag != kSequence) return std::nullopt;
  const std::size_t tbs_end = field->end;
  // The fields up to the subject lie within the bytes at hand.
  field = ReadElement(der, field->contents, der.size());
  if (field && field->tag == 0xA0) field = ReadElement(der, field->end, der.size());  // the version
  // serialNumber, signature, issuer, validity, then the subject.
  for (int skip = 0; skip < 4 && field; ++skip) field = ReadElement(der, field->end, der.size());
  if (!field || field->tag != kSequence || field->end > tbs_end) return std::nullopt;
  return der.substr(field->start, field->end - field->start);
}

// The file's certificates, decoded and added to the store as chains need them.
Store::Text::~Text() {
  if (data != nullptr) ::munmap(data, capacity);
}

bool Store::Text::Grow(std::size_t bytes) {
  void* mapped =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapped == MAP_FAILED) return false;
  auto* grown = static_cast<char*>(mapped);
  if (size > 0) std::memcpy(grown, data, size);
  if (data != nullptr) ::munmap(data, capacity);
  data = grown;
  capacity = bytes;
  return true;
}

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
  const PemBlock& certificate = bundle.certificates[index];
  const std::string bytes = DecodeBlock(certificate);
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  const long length = static_cast<long>(bytes.size());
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

// The whole file, in memory mapped for it and made present at once: the pages
// of a large bundle cost one request to the kernel, not one fault each.
// Nothing when read, else why the file gives no roots. Only a regular file is
// opened: opening a FIFO waits for a writer, and a device such as /dev/zero
// never ends.
std::optional<std::string> ReadWhole(const std::string& file, Store::Text& text) {
  constexpr const char* kNotRegular = "not a regular file";
  const auto too_large = [] { return "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB"; };
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return sys::ErrorText(errno);
  if (S_ISDIR(status.st_mode)) return sys::ErrorText(EISDIR);
  if (!S_ISREG(status.st_mode)) return kNotRegular;
  // Should the path have become a FIFO since, opening it still does not wait.
  const sys::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return sys::ErrorText(errno);
  if (::fstat(fd.get(), &status) != 0) return sys::ErrorText(errno);
  if (!S_ISREG(status.st_mode)) return kNotRegular;
  const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
  if (size > kMaxFileSize) return too_large();
  // Room for the whole file and the read that finds its end; a file that grows
  // meanwhile, or one whose size is unknown (some in /proc), gets more room as
  // it comes, up to one byte past the limit.
  std::size_t capacity = size + 4096;
  for (;;) {
    if (text.size == text.capacity) {
      if (text.capacity > kMaxFileSize) return too_large();
      if (!text.Grow(std::min(std::max(capacity, 2 * text.capacity), kMaxFileSize + 1))) {
        return sys::ErrorText(ENOMEM);
      }
    }
    const ssize_t got = sys::ReadSome(fd.get(), text.data + text.size, text.capacity - text.size);
    if (got < 0) return sys::ErrorText(errno);
    if (got == 0) return std::nullopt;
    text.size += static_cast<std::size_t>(got);
    capacity = 0;
  }
}

// Nothing when `dir` holds a certificate under a hashed name, else why not.
// The certificates themselves are read only when a chain needs them. The
// entries are read a kilobyte at a time, and a system directory's first
// kilobyte as a rule holds a hashed name: 27 us for /etc/ssl/certs (290
// entries) where readdir's 32 KiB read of the whole directory took 112 us.
std::optional<std::string> DirectoryProblem(const std::string& dir) {
  const sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sys::ErrorText(errno);
  alignas(dirent64) std::array<char, 1024> entries;
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), entries.data(), entries.size());
    if (got < 0) return sys::ErrorText(errno);
    if (got == 0) return std::string("no certificate named by its subject hash");
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
      if (IsHashedCertificateName(entry->d_name)) return std::nullopt;
      at += entry->d_reclen;
    }
  }
}

// The directories of a list as OpenSSL splits it: at colons, empty parts left out.
std::vector<std::string> Directories(std::string_view list) {
  std::vector<std::string> found;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view part = list.substr(0, colon);
    if (!part.empty()) found.emplace_back(part);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return found;
}

// The subject name of a block's certificate, decoding no more of it than the
// outline up to the subject (a few hundred bytes) unless that does not do.
std::optional<std::string> SubjectOfBlock(const PemBlock& block) {
  constexpr std::size_t kOutline = 512;
  std::string der = DecodeBlock(block, kOutline);
  auto subject = SubjectOf(der, block.der_size);
  if (!subject && der.size() < block.der_size) {
    der = DecodeBlock(block);
    subject = SubjectOf(der);
  }
  if (!subject) return std::nullopt;
  return std::string(*subject);
}

}  // namespace

Store::~Store() {
  std::erase_if(Bundles(), [this](const auto& entry) { return entry.first == store_; });
  if (store_ != nullptr) ssl_->X509_STORE_free(store_);
}

bool IsHashedCertificateName(std::string_view name) {
  constexpr std::size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + kHashDigits, hex) &&
         std::all_of(name.begin() + kHashDigits + 1, name.end(), digit);
}

Result<std::unique_ptr<Store::Bundle>> ReadRoots(const std::string& file, const std::string& dir) {
  std::vector<std::string> tried;
  if (!file.empty()) {
    auto bundle = std::make_unique<Store::Bundle>();
    std::optional<std::string> problem = ReadWhole(file, bundle->text);
    if (!problem) {
      bundle->certificates = PemBlocks(std::string_view(bundle->text.data, bundle->text.size));
      std::size_t usable = 0;
      for (const PemBlock& certificate : bundle->certificates) {
        bundle->subjects.push_back(SubjectOfBlock(certificate));
        if (bundle->subjects.back()) ++usable;
      }
      if (usable > 0) {
        bundle->added.assign(bundle->certificates.size(), false);
        return bundle;
      }
      problem = bundle->text.size == 0 ? "empty" : "no PEM certificate in it";
    }
    tried.push_back("file " + quote::Quoted(file) + " (" + *problem + ")");
  }
  for (const std::string& directory : Directories(dir)) {
    const std::optional<std::string> problem = DirectoryProblem(directory);
    if (!problem) return std::unique_ptr<Store::Bundle>();
    tried.push_back("directory " + quote::Quoted(directory) + " (" + *problem + ")");
  }
  if (tried.empty())
    return Error("no trusted root certificate found: no file or directory to read them from");
  std::string text = "no trusted root certificate found; tried ";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) text += ", ";
    text += tried[i];
  }
  return Error(std::move(text));
}

Result<std::unique_ptr<Store>> Load(const OpensslApi& ssl, const std::string& file, const std::string& dir) {
  auto roots = ReadRoots(file, dir);
  if (!roots) return std::move(roots).error();
  g_ssl = &ssl;
  std::unique_ptr<Store> store(new Store());
  store->ssl_ = &ssl;
  store->store_ = ssl.X509_STORE_new();
  if (store->store_ == nullptr) return Error("cannot create the trust store: out of memory");
  ssl.X509_STORE_set_verify_cb(store->store_, RefuseProxyCertificates);
  if (*roots != nullptr) {
    std::unique_ptr<Store::Bundle> bundle = std::move(*roots);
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
