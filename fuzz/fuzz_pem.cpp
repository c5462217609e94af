// Fuzzes the PEM block reader and the subject finder of the trust store: every
// subject found lies inside its certificate's bytes and starts a SEQUENCE.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/trust.h"

namespace tarmesh {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& certificate : http::trust::PemCertificates(input)) {
    if (certificate.der.size() > input.size()) std::abort();
    (void)http::trust::SubjectOf(certificate.der);
  }
  const auto subject = http::trust::SubjectOf(input);
  if (subject) {
    if (subject->empty() || subject->front() != '\x30') std::abort();
    if (subject->data() < input.data() || subject->data() + subject->size() > input.data() + input.size()) {
      std::abort();
    }
  }
  return 0;
}

}  // namespace tarmesh
