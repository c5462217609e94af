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

#include "util/ascii.h"
#include "util/fd.h"
#include "util/quote.h"
#include "util/sys.h"

namespace tarmesh::http::trust {
namespace {

const OpensslApi* g_ssl = nullptr;  // for the verification callbacks

// Refuses proxy certificates (RFC 3820) whatever the environment says.
int refuse_proxy_certificates(int ok, X509_STORE_CTX* context) {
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

// The element's header must lie within `der`, and the element within the
// first `total` bytes of the DER that `der` begins.
std::optional<Element> read_element(std::string_view der, std::size_t at, std::size_t total) {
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
  if (next > total || length > total - next) return std::nullopt;
  element.contents = next;
  element.end = next + length;
  return element;
}

// Each byte's value as a base64 digit, or what else it is.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kBlank = -2;  // line breaks and blanks, which a PEM body may hold anywhere
constexpr std::int8_t kPadding = -3;

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  for (const char blank : {'\n', '\r', ' ', '\t'}) table[static_cast<unsigned char>(blank)] = kBlank;
  table['='] = kPadding;
  return table;
}

constexpr std::array<std::int8_t, 256> kBase64 = make_base64_table();

// The number of bytes that base64 with line breaks and blanks in it decodes
// to; nothing when malformed. One look-up a byte: 160 us for the 150
// certificates of a system bundle, where four tests a byte took 225 us.
std::optional<std::size_t> decoded_size(std::string_view text) {
  std::size_t digits = 0;
  int padding = 0;
  for (const char c : text) {
    const std::int8_t value = kBase64[static_cast<unsigned char>(c)];
    if (value >= 0) {
      if (padding > 0) return std::nullopt;
      ++digits;
    } else if (value == kPadding) {
      ++padding;
    } else if (value != kBlank) {
      return std::nullopt;
    }
  }
  if (digits % 4 == 1 || padding > 2) return std::nullopt;
  return digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
}

// Decodes well-formed base64 (decoded_size says so) until `limit` bytes are out.
std::string decode_base64(std::string_view text, std::size_t limit) {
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

std::optional<PemBlock> NextPemBlock(std::string_view text, std::size_t& at) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  for (;;) {
    const std::size_t begin = text.find(kBegin, at);
    if (begin == std::string_view::npos) {
      // A beginning cut at the end of the text is found once more of it is at hand.
      at = std::max(at, text.size() - std::min(text.size(), kBegin.size() - 1));
      return std::nullopt;
    }
    at = begin;
    const std::size_t type_start = begin + kBegin.size();
    const std::size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) return std::nullopt;
    const std::string_view type = text.substr(type_start, type_end - type_start);
    const std::size_t body_start = type_end + kDashes.size();
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_end = text.find(end_line, body_start);
    if (body_end == std::string_view::npos) return std::nullopt;
    at = body_end + end_line.size();
    if (type != "CERTIFICATE" && type != "TRUSTED CERTIFICATE") continue;
    const std::string_view base64 = text.substr(body_start, body_end - body_start);
    const auto size = decoded_size(base64);
    if (!size) continue;
    return PemBlock{.trusted_form = type == "TRUSTED CERTIFICATE", .base64 = base64, .der_size = *size};
  }
}

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> found;
  std::size_t at = 0;
  while (auto block = NextPemBlock(text, at)) found.push_back(*block);
  return found;
}

std::string DecodeBlock(const PemBlock& block, std::size_t limit) {
  return decode_base64(block.base64, limit);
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
  auto certificate = read_element(der, 0, total);
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  auto field = read_element(der, certificate->contents, total);  // tbsCertificate
  if (!field || field->tag != kSequence) return std::nullopt;
  const std::size_t tbs_end = field->end;
  // The fields up to the subject lie within the bytes at hand.
  field = read_element(der, field->contents, der.size());
  if (field && field->tag == 0xA0) field = read_element(der, field->end, der.size());  // the version
  // serialNumber, signature, issuer, validity, then the subject.
  for (int skip = 0; skip < 4 && field; ++skip) field = read_element(der, field->end, der.size());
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
std::vector<std::pair<X509_STORE*, Store::Bundle*>>& alive_bundles() {
  static std::vector<std::pair<X509_STORE*, Store::Bundle*>> bundles;
  return bundles;
}

Store::Bundle* bundle_of(X509_STORE* store) {
  for (const auto& [owner, bundle] : alive_bundles()) {
    if (owner == store) return bundle;
  }
  return nullptr;
}

void add(Store::Bundle::Entry& entry, X509_STORE* store) {
  entry.added = true;
  const std::string bytes = DecodeBlock(entry.block);
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  const long length = static_cast<long>(bytes.size());
  X509* x509 = entry.block.trusted_form ? g_ssl->d2i_X509_AUX(nullptr, &der, length)
                                        : g_ssl->d2i_X509(nullptr, &der, length);
  if (x509 == nullptr) return;
  g_ssl->X509_STORE_add_cert(store, x509);
  g_ssl->X509_free(x509);
}

// Adds the file's certificates whose subject is `name`, as encoded or with
// the same LooseName: OpenSSL compares names in a canonical form, so a root
// may be encoded otherwise than the names that cite it. True when any was new.
// Decoding the whole file instead whenever no subject matched, as for the
// intermediate of every chain that has one, cost a run against such a server
// 28 ms with Debian's bundle; this costs 0.5 ms.
bool add_matching(X509_STORE* store, const X509_NAME* name) {
  Store::Bundle* bundle = bundle_of(store);
  if (bundle == nullptr) return false;
  const unsigned char* der = nullptr;
  std::size_t length = 0;
  if (g_ssl->X509_NAME_get0_der(name, &der, &length) != 1) return false;
  const std::string_view wanted(reinterpret_cast<const char*>(der), length);
  // The file's rest is read only now: the directories, which OpenSSL has
  // looked in first, usually hold every root a system has.
  if (!bundle->complete()) ReadAll(*bundle);
  const std::optional<std::string> loose = LooseName(wanted);
  bool added = false;
  for (Store::Bundle::Entry& entry : bundle->certificates) {
    if (entry.added || !entry.subject) continue;
    if (*entry.subject != wanted) {
      if (!loose) continue;
      if (!entry.loose_name) entry.loose_name = LooseName(*entry.subject).value_or("");
      if (*entry.loose_name != *loose) continue;
    }
    add(entry, store);
    added = true;
  }
  return added;
}

int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) {
  const int found = g_ssl->X509_STORE_CTX_get1_issuer(issuer, context, certificate);
  if (found != 0) return found;
  if (!add_matching(g_ssl->X509_STORE_CTX_get0_store(context), g_ssl->X509_get_issuer_name(certificate)))
    return 0;
  return g_ssl->X509_STORE_CTX_get1_issuer(issuer, context, certificate);
}

STACK_OF(X509) * lookup_certificates(X509_STORE_CTX* context, const X509_NAME* name) {
  add_matching(g_ssl->X509_STORE_CTX_get0_store(context), name);
  return g_ssl->X509_STORE_CTX_get1_certs(context, name);
}

std::string too_large() {
  return "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
}

// Opens a trust file for reading (into `bundle.rest`). Nothing when open, else
// why the file gives no roots. Only a regular file is opened: opening a FIFO
// waits for a writer, and a device such as /dev/zero never ends.
std::optional<std::string> open_trust_file(const std::string& file, Store::Bundle& bundle) {
  constexpr const char* kNotRegular = "not a regular file";
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return sys::ErrorText(errno);
  if (S_ISDIR(status.st_mode)) return sys::ErrorText(EISDIR);
  if (!S_ISREG(status.st_mode)) return kNotRegular;
  // Should the path have become a FIFO since, opening it still does not wait.
  sys::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return sys::ErrorText(errno);
  if (::fstat(fd.get(), &status) != 0) return sys::ErrorText(errno);
  if (!S_ISREG(status.st_mode)) return kNotRegular;
  bundle.file_size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
  if (bundle.file_size > kMaxFileSize) return too_large();
  bundle.rest = std::move(fd);
  return std::nullopt;
}

// Reads `want` more bytes of the file (or to its end), all the rest when
// `want` is npos, into memory mapped for them and made present at once: the
// pages of a large bundle cost one request to the kernel, not one fault each.
// Nothing when read, else why the file cannot be read. A file that grows
// meanwhile, or one whose size is unknown (some in /proc), gets more room as
// it comes, up to one byte past the limit.
std::optional<std::string> read_more(Store::Bundle& bundle, std::size_t want) {
  Store::Text& text = bundle.text;
  const std::size_t goal = want == std::string::npos ? want : text.size + want;
  while (bundle.rest.valid() && text.size < goal) {
    if (text.size == text.capacity) {
      if (text.capacity > kMaxFileSize) return too_large();
      // Room for the file as it was opened and the read that finds its end,
      // or for what is wanted, whichever is less.
      const std::size_t room = std::min(bundle.file_size + 4096, goal);
      const char* const before = text.data;
      if (!text.Grow(std::min(std::max(room, 2 * text.capacity), kMaxFileSize + 1))) {
        return sys::ErrorText(ENOMEM);
      }
      for (Store::Bundle::Entry& entry : bundle.certificates) {
        const std::string_view base64 = entry.block.base64;
        entry.block.base64 = std::string_view(text.data + (base64.data() - before), base64.size());
      }
    }
    const ssize_t got = sys::ReadSome(bundle.rest.get(), text.data + text.size, text.capacity - text.size);
    if (got < 0) return sys::ErrorText(errno);
    if (got == 0) bundle.rest.reset();
    text.size += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

// The subject name of a block's certificate, decoding no more of it than the
// outline up to the subject (a few hundred bytes) unless that does not do.
std::optional<std::string> subject_of_block(const PemBlock& block) {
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

// Finds the certificates in the text read so far, past those found before;
// with `first`, only until one with a subject name is found. True when one is.
bool search(Store::Bundle& bundle, bool first) {
  const std::string_view text(bundle.text.data, bundle.text.size);
  bool found = false;
  while (auto block = NextPemBlock(text, bundle.searched)) {
    bundle.certificates.push_back(Store::Bundle::Entry{
        .block = *block, .subject = subject_of_block(*block), .loose_name = {}, .added = false});
    found = found || bundle.certificates.back().subject.has_value();
    if (found && first) return true;
  }
  // Whatever follows the last whole block is searched again once more is read.
  if (!bundle.rest.valid()) bundle.searched = text.size();
  return found;
}

// Nothing when `file` holds a certificate, read as far as the first; else why it gives no roots.
std::optional<std::string> read_first_root(const std::string& file, Store::Bundle& bundle) {
  // Debian's bundle begins with a root of 2 KB.
  constexpr std::size_t kFirstRead = 16 << 10;
  if (auto problem = open_trust_file(file, bundle)) return problem;
  for (std::size_t want = kFirstRead;; want *= 2) {
    if (auto problem = read_more(bundle, want)) return problem;
    if (search(bundle, true)) return std::nullopt;
    if (!bundle.rest.valid()) return bundle.text.size == 0 ? "empty" : "no PEM certificate in it";
  }
}

// Nothing when `dir` holds a certificate under a hashed name, else why not.
// The certificates themselves are read only when a chain needs them. The
// entries are read a kilobyte at a time, and a system directory's first
// kilobyte as a rule holds a hashed name: 27 us for /etc/ssl/certs (290
// entries) where readdir's 32 KiB read of the whole directory took 112 us.
std::optional<std::string> directory_problem(const std::string& dir) {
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
std::vector<std::string> directories(std::string_view list) {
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

}  // namespace

Store::~Store() {
  std::erase_if(alive_bundles(), [this](const auto& entry) { return entry.first == store_; });
  if (store_ != nullptr) ssl_->X509_STORE_free(store_);
}

bool IsHashedCertificateName(std::string_view name) {
  constexpr std::size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return std::all_of(name.begin(), name.begin() + kHashDigits, hex) &&
         std::all_of(name.begin() + kHashDigits + 1, name.end(), ascii::IsDigit);
}

Sources ChooseSources(const char* file, const char* dir, std::string_view root) {
  const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  Sources sources;
  if (set(file)) sources.files.emplace_back(file);
  if (set(dir)) {
    sources.directories = directories(dir);
  } else {
    for (const std::string_view system : kSystemDirectories) {
      sources.directories.push_back(std::string(root) + std::string(system));
    }
  }
  if (!set(file) && !set(dir)) {
    for (const std::string_view system : kSystemBundles) {
      sources.files.push_back(std::string(root) + std::string(system));
    }
  }
  return sources;
}

Result<std::unique_ptr<Store::Bundle>> ReadRoots(const Sources& sources) {
  std::vector<std::string> tried;
  for (const std::string& file : sources.files) {
    auto bundle = std::make_unique<Store::Bundle>();
    const std::optional<std::string> problem = read_first_root(file, *bundle);
    if (!problem) return bundle;
    tried.push_back("file " + quote::Quoted(file) + " (" + *problem + ")");
  }
  for (const std::string& directory : sources.directories) {
    const std::optional<std::string> problem = directory_problem(directory);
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

void ReadAll(Store::Bundle& bundle) {
  // A file that can no longer be read keeps the certificates of what was read.
  read_more(bundle, std::string::npos);
  bundle.rest.reset();
  search(bundle, false);
}

std::optional<std::string> LooseName(std::string_view der) {
  // Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kSet = 0x31;
  constexpr unsigned char kUniversalString = 0x1C;
  constexpr unsigned char kBmpString = 0x1E;
  constexpr std::string_view kKept = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Counted, then written out in order: comparing a name with a system
  // bundle's 150 took 175 us in a run with a string sorted for each, 77 us so.
  std::array<std::size_t, kKept.size()> counts{};
  const auto name = read_element(der, 0, der.size());
  if (!name || name->tag != kSequence || name->end != der.size()) return std::nullopt;
  for (std::size_t at = name->contents; at < name->end;) {
    const auto set = read_element(der, at, name->end);
    if (!set || set->tag != kSet) return std::nullopt;
    for (std::size_t in = set->contents; in < set->end;) {
      const auto pair = read_element(der, in, set->end);
      if (!pair || pair->tag != kSequence) return std::nullopt;
      const auto type = read_element(der, pair->contents, pair->end);
      const auto value = type ? read_element(der, type->end, pair->end) : std::nullopt;
      if (!value) return std::nullopt;
      // UTF-16 and UTF-32 take two and four bytes a character, big-endian;
      // every other string type keeps ASCII as it is, and no byte of a
      // character past ASCII is one.
      const std::size_t width = value->tag == kBmpString ? 2 : value->tag == kUniversalString ? 4 : 1;
      for (std::size_t c = value->contents; c + width <= value->end; c += width) {
        bool ascii = true;
        for (std::size_t high = c; high + 1 < c + width; ++high) ascii = ascii && der[high] == '\0';
        const char last = der[c + width - 1];
        if (!ascii) continue;
        if (last >= '0' && last <= '9') ++counts[static_cast<std::size_t>(last - '0')];
        if (last >= 'a' && last <= 'z') ++counts[static_cast<std::size_t>(last - 'a') + 10];
        if (last >= 'A' && last <= 'Z') ++counts[static_cast<std::size_t>(last - 'A') + 10];
      }
      in = pair->end;
    }
    at = set->end;
  }
  std::string letters;
  for (std::size_t i = 0; i < kKept.size(); ++i) letters.append(counts[i], kKept[i]);
  return letters;
}

Result<std::unique_ptr<Store>> Load(const OpensslApi& ssl, const Sources& sources) {
  auto roots = ReadRoots(sources);
  if (!roots) return std::move(roots).error();
  g_ssl = &ssl;
  std::unique_ptr<Store> store(new Store());
  store->ssl_ = &ssl;
  store->store_ = ssl.X509_STORE_new();
  if (store->store_ == nullptr) return Error("cannot create the trust store: out of memory");
  ssl.X509_STORE_set_verify_cb(store->store_, refuse_proxy_certificates);
  if (*roots != nullptr) {
    std::unique_ptr<Store::Bundle> bundle = std::move(*roots);
    alive_bundles().emplace_back(store->store_, bundle.get());
    store->bundle_ = std::move(bundle);
    ssl.X509_STORE_set_get_issuer(store->store_, get_issuer);
    ssl.X509_STORE_set_lookup_certs(store->store_, lookup_certificates);
  }
  if (!sources.directories.empty()) {
    std::string list;
    for (const std::string& directory : sources.directories) {
      if (!list.empty()) list += ':';
      list += directory;
    }
    // Only records the directories: certificates are read when a chain needs them.
    ssl.X509_STORE_load_path(store->store_, list.c_str());
    ssl.ERR_clear_error();
  }
  return store;
}

}  // namespace tarmesh::http::trust
