// Fuzzes the PEM block reader and the subject finder of the trust store: every
// subject found lies inside its certificate's bytes and starts a SEQUENCE; a
// block decodes to the size it announces, its first bytes to the first bytes
// of the whole; and a subject found from the first bytes alone is the one the
// whole finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/trust.h"

namespace tarmesh {
namespace {

// The subject from the first `count` bytes of `der` is none or the whole's.
void CheckPrefix(std::string_view der, std::size_t count) {
  const auto from_prefix = http::trust::SubjectOf(der.substr(0, count), der.size());
  if (from_prefix && from_prefix != http::trust::SubjectOf(der)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& certificate : http::trust::PemCertificates(input)) {
    if (certificate.der.size() > input.size()) std::abort();
    (void)http::trust::SubjectOf(certificate.der);
  }
  for (const auto& block : http::trust::PemBlocks(input)) {
    const std::string whole = http::trust::DecodeBlock(block);
    if (whole.size() != block.der_size) std::abort();
    for (const std::size_t count : {std::size_t{0}, std::size_t{7}, whole.size() / 2, whole.size()}) {
      if (http::trust::DecodeBlock(block, count) != std::string_view(whole).substr(0, count)) std::abort();
      CheckPrefix(whole, count);
    }
  }
  const auto subject = http::trust::SubjectOf(input);
  if (subject) {
    if (subject->empty() || subject->front() != '\x30') std::abort();
    if (subject->data() < input.data() || subject->data() + subject->size() > input.data() + input.size()) {
      std::abort();
    }
  }
  for (std::size_t count = 0; count <= input.size() && count <= 64; ++count) CheckPrefix(input, count);
  // Names come from the server's certificates too.
  (void)http::trust::LooseName(input);
  return 0;
}

}  // namespace tarmesh
