// Fuzzes the URL parser: the normalised form of any accepted URL must parse
// again to the same form, and so must a reference resolved against a base.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "url/url.h"

namespace tarmesh {
namespace {

using fuzz::Die;

// Parses `text` and checks that its normalised form is a fixed point.
void CheckStable(const std::string& text) {
  Result<url::URL> again = url::Parse(text);
  if (!again.ok()) Die("the normalised form does not parse", text + " -> " + again.error().text());
  if (again->String() != text) Die("the normalised form changes", text + " -> " + again->String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  Result<url::URL> parsed = url::Parse(input);
  (void)url::RedactText(input);
  if (!parsed.ok()) return 0;
  CheckStable(parsed->String());
  (void)parsed->Redacted();

  static const url::URL base = *url::Parse("http://user:pass@example.net:8042/zel/tarMesh/login?x=1#f");
  const url::URL resolved = base.ResolveReference(*parsed);
  if (resolved.IsAbs()) CheckStable(resolved.String());
  return 0;
}

}  // namespace tarmesh
