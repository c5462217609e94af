// Fuzzes the trust folder's name check and the reading of a root bundle. The
// input is a file name, a NUL, a control byte and the bundle's bytes. The name
// check must accept exactly eight lower-case hex digits, a dot and digits, and
// a folder holding only a file of that name gives roots exactly when it does.
// The bundle, written to a file (the control byte puts 16 KiB or so of other
// text before it, so that the first read ends inside it, and 40 KB after it,
// so that more reads follow), gives roots exactly when one of its certificate
// blocks holds a subject; its error text is word for word; and read to its
// end, it holds the file's bytes and the blocks and subjects that reading the
// bytes at once finds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "http/trust.h"
#include "util/quote.h"

namespace tarmesh {
namespace {

using fuzz::Check;
namespace trust = http::trust;

const std::filesystem::path& Scratch() {
  static const std::filesystem::path scratch = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_trust_roots.XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
    std::filesystem::create_directory(std::filesystem::path(pattern) / "names");
    return std::filesystem::path(pattern);
  }();
  // Made after the folder's name, so gone (with its files) before it.
  static const struct Remover {
    ~Remover() { std::filesystem::remove_all(scratch); }
  } remover;
  return scratch;
}

bool HashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Lines of text that hold no PEM block.
std::string Filler(std::size_t size) {
  std::string filler;
  while (filler.size() < size) filler += std::string(63, 'x') + "\n";
  filler.resize(size);
  return filler;
}

void CheckFolder(const std::string& name) {
  const bool usable = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
                      name.find('/') == std::string::npos;
  if (!usable) return;
  const std::filesystem::path folder = Scratch() / "names";
  const std::filesystem::path file = folder / name;
  std::ofstream(file).put('x');
  const auto roots = trust::ReadRoots({{}, {folder.string()}});
  std::filesystem::remove(file);
  if (trust::IsHashedCertificateName(name)) {
    Check(roots.ok() && *roots == nullptr, "a hashed name not taken", name);
    return;
  }
  Check(!roots.ok(), "a name that is not hashed taken", name);
  Check(roots.error().text() == "no trusted root certificate found; tried directory " +
                                    quote::Quoted(folder.string()) +
                                    " (no certificate named by its subject hash)",
        "the folder's error text", roots.error().text());
}

void CheckBundle(std::string_view bytes) {
  const std::string file = (Scratch() / "bundle.pem").string();
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bool any = false;
  const auto blocks = trust::PemBlocks(bytes);
  for (const auto& block : blocks) any = any || trust::SubjectOf(trust::DecodeBlock(block)).has_value();

  auto roots = trust::ReadRoots({{file}, {}});
  Check(roots.ok() == any, any ? "a bundle with a root refused" : "a bundle without a root taken", bytes);
  if (!roots.ok()) {
    const std::string why = bytes.empty() ? "empty" : "no PEM certificate in it";
    Check(roots.error().text() ==
              "no trusted root certificate found; tried file " + quote::Quoted(file) + " (" + why + ")",
          "the bundle's error text", roots.error().text());
    return;
  }
  trust::Store::Bundle& bundle = **roots;
  Check(!bundle.certificates.empty() && bundle.certificates.back().subject, "read to no root", bytes);
  trust::ReadAll(bundle);
  Check(bundle.complete(), "not read to the end", bytes);
  Check(std::string_view(bundle.text.data, bundle.text.size) == bytes, "the text is not the file's", bytes);
  Check(bundle.certificates.size() == blocks.size(), "blocks found piecewise differ from the whole's",
        std::to_string(bundle.certificates.size()) + " for " + std::to_string(blocks.size()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& entry = bundle.certificates[i];
    Check(entry.block.base64 == blocks[i].base64 && entry.block.der_size == blocks[i].der_size &&
              entry.block.trusted_form == blocks[i].trusted_form,
          "a block differs from the whole's", entry.block.base64);
    const std::string der = trust::DecodeBlock(blocks[i]);
    const auto subject = trust::SubjectOf(der);
    Check(entry.subject.has_value() == subject.has_value() && (!subject || *entry.subject == *subject),
          "a subject differs from the whole's", entry.block.base64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string name(input.substr(0, nul));
  Check(trust::IsHashedCertificateName(name) == HashedName(name), "the name check", name);
  CheckFolder(name);
  if (nul == std::string_view::npos || nul + 1 == input.size()) return 0;

  const auto control = static_cast<unsigned char>(input[nul + 1]);
  std::string bytes(input.substr(nul + 2));
  if ((control & 1) != 0) bytes = Filler((std::size_t{16} << 10) - 8 * (control >> 2)) + bytes;
  if ((control & 2) != 0) bytes += Filler(40000);
  CheckBundle(bytes);
  return 0;
}

}  // namespace tarmesh
