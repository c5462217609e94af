#include "http/startup.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(TM_BUNDLED_CURL)
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#endif

namespace tarmesh::http::startup {
namespace {

// Which devices this build has, by number: all but those that
// -DTM_DEVICES_OFF=<numbers> leaves out (cmake/standalone.cmake).
constexpr std::array<bool, 10> kDeviceOn = [] {
  std::array<bool, 10> on{};
  on.fill(true);
#if defined(TM_DEVICE_OFF_1)
  on[1] = false;
#endif
#if defined(TM_DEVICE_OFF_2)
  on[2] = false;
#endif
#if defined(TM_DEVICE_OFF_3)
  on[3] = false;
#endif
#if defined(TM_DEVICE_OFF_4)
  on[4] = false;
#endif
#if defined(TM_DEVICE_OFF_9)
  on[9] = false;
#endif
  return on;
}();

// Both from Linux 5.14; older kernels refuse them, and the pages then fault
// in one at a time as before.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

std::uintptr_t PageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
}

// The blocks that PrefaultHeap keeps, each holding the address of the one kept
// before it: kept, not lost.
void* g_kept = nullptr;

void* Address(std::uintptr_t value) {
  return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

std::vector<Span> CodeSegments(const ElfW(Phdr) * headers, std::size_t count, std::uintptr_t bias,
                               std::uintptr_t page) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& header = headers[i];
    if (header.p_type != PT_LOAD || (header.p_flags & (PF_X | PF_W)) != PF_X || header.p_memsz == 0) continue;
    const std::uintptr_t first = bias + header.p_vaddr;
    spans.push_back(
        Span{.start = first & ~(page - 1), .end = (first + header.p_memsz + page - 1) & ~(page - 1)});
  }
  return spans;
}

std::vector<Span> ProgramCodeSegments() {
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(  // NOLINT(performance-no-int-to-ptr)
      ::getauxval(AT_PHDR));
  const std::size_t count = ::getauxval(AT_PHNUM);
  if (headers == nullptr) return {};
  // The headers lie where their own entry says, plus the load bias.
  std::uintptr_t bias = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_PHDR) bias = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
  }
  return CodeSegments(headers, count, bias, PageSize());
}

bool PrefaultProgramText() {
  if (!kDeviceOn[1]) return false;
  const std::vector<Span> spans = ProgramCodeSegments();
  bool done = !spans.empty();
  for (const Span& span : spans) {
    done = ::madvise(Address(span.start), span.end - span.start, MADV_POPULATE_READ) == 0 && done;
  }
  return done;
}

bool PrefaultHeap(std::size_t bytes) {
  if (!kDeviceOn[2]) return false;
  // Blocks small enough for malloc to carve from the heap rather than map on
  // their own. The last one stays allocated for good: it keeps the others,
  // freed together into one free block below it, from being merged into the
  // heap's top and given back to the kernel.
  constexpr std::size_t kBlock = std::size_t{96} << 10;
  constexpr std::size_t kMostBlocks = 64;
  std::array<void*, kMostBlocks> blocks{};
  std::size_t count = 0;
  for (std::size_t reserved = 0; reserved < bytes + kBlock && count < kMostBlocks; reserved += kBlock) {
    blocks[count] = std::malloc(kBlock);  // NOLINT(cppcoreguidelines-no-malloc)
    if (blocks[count] == nullptr) break;
    ++count;
  }
  if (count < 2) {
    for (std::size_t i = 0; i < count; ++i) std::free(blocks[i]);  // NOLINT(cppcoreguidelines-no-malloc)
    return false;
  }
  const std::uintptr_t page = PageSize();
  const auto first = reinterpret_cast<std::uintptr_t>(blocks[0]) & ~(page - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(blocks[count - 1]) & ~(page - 1);
  // Only blocks laid out one after the other, as a fresh heap gives them.
  const bool done = last > first && last - first < (count + 1) * kBlock &&
                    ::madvise(Address(first), last - first, MADV_POPULATE_WRITE) == 0;
  for (std::size_t i = 0; i + 1 < count; ++i) std::free(blocks[i]);  // NOLINT(cppcoreguidelines-no-malloc)
  std::memcpy(blocks[count - 1], &g_kept, sizeof g_kept);
  g_kept = blocks[count - 1];
  return done;
}

}  // namespace tarmesh::http::startup

#if defined(TM_BUNDLED_CURL)
namespace tarmesh::http::startup {
namespace {

// Device 9: while libcurl initialises, its call that sets OpenSSL up is only
// noted (see __wrap_OPENSSL_init_ssl below): OpenSSL is set up when the first
// https request needs it, so a run that only speaks http never pays for it.
bool g_deferring_openssl = false;
std::uint64_t g_deferred_openssl_options = 0;

// Before OpenSSL's set-up, the pages it is about to touch for the first time
// are made present at once: the code it runs (device 1), and the heap where
// its tables and the first connection's buffers go (device 2, some 500 KiB).
constexpr std::size_t kTlsHeap = std::size_t{640} << 10;

}  // namespace

Status SetUpCurl(const CurlApi& curl) {
  g_deferring_openssl = kDeviceOn[9];
  // Done once per process, and only by a client that sends something.
  const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT);
  g_deferring_openssl = false;
  if (code != CURLE_OK) return Error(std::string("cannot set up libcurl: ") + curl.easy_strerror(code));
  return {};
}

// The system's configuration file is read as before (engines it names are
// still loaded). Left out:
// - the clean-up at exit: a run ends right after its last request, and
//   tearing down providers, tables and error texts then only delays the exit;
// - device 3: loading every error text of libcrypto and libssl into their
//   tables at start-up: most runs never report an OpenSSL error, so the texts
//   are loaded when the first one is asked for (the wrappers below), and
//   every message reads as it does with the shared library;
// - device 4: the built-in engines, which libcurl loads for its engine options
//   (this program sets none): TLS fetches its algorithms from the providers,
//   and an engine that the configuration names is still loaded from its
//   module (the engine that loads modules is set up when one is looked up).
// The tables of every cipher and digest by their old names stay: an engine
// that the configuration makes the default for a cipher is reached through
// them, and certificate checks find their digest there.
Status SetUpOpenssl() {
  PrefaultProgramText();
  PrefaultHeap(kTlsHeap);
  std::uint64_t options = g_deferred_openssl_options | OPENSSL_INIT_NO_ATEXIT;
  if (kDeviceOn[3]) options |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
  if (kDeviceOn[4]) options &= ~std::uint64_t{OPENSSL_INIT_ENGINE_ALL_BUILTIN};
  if (OPENSSL_init_ssl(options, nullptr) != 1) {
    return Error("cannot set up libcurl: OpenSSL cannot be initialised");
  }
  return {};
}

}  // namespace tarmesh::http::startup

// Devices 3 and 9 need the program linked with --wrap for each of these
// functions (cmake/standalone.cmake): every call from libcurl, OpenSSL's other
// parts or our code comes here first.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {

// Device 9: libcurl's own call while it initialises is noted for later (see
// SetUpCurl); every other call, OpenSSL's own included, goes through.
int __real_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  if (tarmesh::http::startup::g_deferring_openssl && settings == nullptr) {
    tarmesh::http::startup::g_deferred_openssl_options |= options;
    return 1;
  }
  return __real_OPENSSL_init_ssl(options, settings);
}

#if !defined(TM_DEVICE_OFF_3)
// Device 3: OpenSSL's own loaders of the texts (libcrypto's, with the library
// names, and libssl's), internal to OpenSSL; its initialisation runs the same
// two unless told not to.
int ossl_err_load_crypto_strings(void);
int ossl_err_load_SSL_strings(void);

namespace {
// Only the thread that runs the transfers asks for texts.
void LoadErrorTexts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;  // first: loading asks for texts of its own
  ossl_err_load_crypto_strings();
  ossl_err_load_SSL_strings();
}
}  // namespace

void __real_ERR_error_string_n(unsigned long error, char* buffer, std::size_t length);
char* __real_ERR_error_string(unsigned long error, char* buffer);
const char* __real_ERR_lib_error_string(unsigned long error);
const char* __real_ERR_reason_error_string(unsigned long error);
void __wrap_ERR_error_string_n(unsigned long error, char* buffer, std::size_t length);
char* __wrap_ERR_error_string(unsigned long error, char* buffer);
const char* __wrap_ERR_lib_error_string(unsigned long error);
const char* __wrap_ERR_reason_error_string(unsigned long error);

void __wrap_ERR_error_string_n(unsigned long error, char* buffer, std::size_t length) {
  LoadErrorTexts();
  __real_ERR_error_string_n(error, buffer, length);
}
char* __wrap_ERR_error_string(unsigned long error, char* buffer) {
  LoadErrorTexts();
  return __real_ERR_error_string(error, buffer);
}
const char* __wrap_ERR_lib_error_string(unsigned long error) {
  LoadErrorTexts();
  return __real_ERR_lib_error_string(error);
}
const char* __wrap_ERR_reason_error_string(unsigned long error) {
  LoadErrorTexts();
  return __real_ERR_reason_error_string(error);
}
#endif
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
#endif
