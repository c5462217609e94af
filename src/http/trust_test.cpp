// Where the trusted roots come from, without a handshake: PEM blocks, hashed directories, and the
// error that names every source tried. The handshake against them is tests/test_trust.py's.
#include "http/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/test_support.h"
#include "util/fd.h"

namespace tarmesh::http::trust {
namespace {

TEST(Pem, FindsCertificateBlocksAndDecodesTheirBase64) {
  const std::string text =
      "# a comment\n"
      "-----BEGIN CERTIFICATE-----\nTWFu\r\nTWE=\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nT@@@\n-----END CERTIFICATE-----\n"  // malformed: skipped
      "-----BEGIN TRUSTED CERTIFICATE-----\nTQ==\n-----END TRUSTED CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nTWFu\n";  // never ends
  const auto found = PemCertificates(text);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].der, "ManMa");
  EXPECT_FALSE(found[0].trusted_form);
  EXPECT_EQ(found[1].der, "M");
  EXPECT_TRUE(found[1].trusted_form);
}

TEST(Pem, FindsTheSubjectInACertificatesOutline) {
  // SEQUENCE { SEQUENCE { [0] { INTEGER 2 }, INTEGER 1, SEQUENCE {}, issuer, validity, subject, ... } }
  const std::string subject("\x30\x03\x31\x01\x00", 5);
  const std::string tbs =
      std::string("\xA0\x03\x02\x01\x02\x02\x01\x01\x30\x00\x30\x00\x30\x00", 14) + subject;
  const std::string certificate = "\x30" + std::string(1, static_cast<char>(tbs.size() + 2)) + "\x30" +
                                  std::string(1, static_cast<char>(tbs.size())) + tbs;
  EXPECT_EQ(SubjectOf(certificate), subject);
  const std::string bare_tbs = std::string("\x02\x01\x01\x30\x00\x30\x00\x30\x00", 9) + subject;
  const std::string without_version = "\x30" + std::string(1, static_cast<char>(bare_tbs.size() + 2)) +
                                      "\x30" + std::string(1, static_cast<char>(bare_tbs.size())) + bare_tbs;
  EXPECT_EQ(SubjectOf(without_version), subject);
  for (const std::string& bad :
       {std::string(), std::string("\x30\x05", 2), certificate.substr(0, certificate.size() - 1),
        std::string("\x30\x84\xFF\xFF\xFF\xFF", 6)}) {
    EXPECT_EQ(SubjectOf(bad), std::nullopt);
  }

  // From the first bytes alone: the subject once they reach its end, never another answer.
  const std::size_t subject_end = certificate.size();
  for (std::size_t n = 0; n <= certificate.size(); ++n) {
    const auto found = SubjectOf(std::string_view(certificate).substr(0, n), certificate.size());
    if (n >= subject_end) {
      EXPECT_EQ(found, subject) << n;
    } else {
      EXPECT_EQ(found, std::nullopt) << n;
    }
  }
  // A DER shorter than its outline says is no certificate, however many bytes are at hand.
  EXPECT_EQ(SubjectOf(certificate, certificate.size() - 1), std::nullopt);
}

TEST(Pem, DecodesOnlyAsMuchOfABlockAsAsked) {
  const auto blocks = PemBlocks(
      "-----BEGIN CERTIFICATE-----\nTWFu\r\nTWE=\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nT@@@\n-----END CERTIFICATE-----\n"
      "-----BEGIN TRUSTED CERTIFICATE-----\nTQ==\n-----END TRUSTED CERTIFICATE-----\n");
  ASSERT_EQ(blocks.size(), 2U);
  EXPECT_EQ(blocks[0].der_size, 5U);
  EXPECT_EQ(blocks[1].der_size, 1U);
  struct Case {
    std::size_t limit;
    std::string decoded;
  };
  for (const Case& c :
       {Case{0, ""}, Case{1, "M"}, Case{3, "Man"}, Case{4, "ManM"}, Case{5, "ManMa"}, Case{100, "ManMa"}}) {
    EXPECT_EQ(DecodeBlock(blocks[0], c.limit), c.decoded) << c.limit;
  }
  EXPECT_EQ(DecodeBlock(blocks[1]), "M");

  // Without line breaks or padding the whole still comes out.
  const auto bare = PemBlocks("-----BEGIN CERTIFICATE-----TWFuTWE-----END CERTIFICATE-----");
  ASSERT_EQ(bare.size(), 1U);
  EXPECT_EQ(bare[0].der_size, 5U);
  EXPECT_EQ(DecodeBlock(bare[0]), "ManMa");
  EXPECT_EQ(DecodeBlock(bare[0], 4), "ManM");
}

TEST(Roots, KnowsTheNamesOfAHashedDirectory) {
  for (const char* name : {"0a1b2c3d.0", "ffffffff.12", "00000000.9"}) {
    EXPECT_TRUE(IsHashedCertificateName(name)) << name;
  }
  for (const char* name : {"0A1B2C3D.0", "0a1b2c3d.r0", "0a1b2c3d.", "0a1b2c3.0", "0a1b2c3d0", "0a1b2c3d.0x",
                           "ca.pem", "", "0a1b2c3d"}) {
    EXPECT_FALSE(IsHashedCertificateName(name)) << name;
  }
}

std::string Base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      bits = (bits << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(bits >> (18 - 6 * j)) & 0x3F] : '=';
  }
  return out;
}

// A PEM file with one certificate outline (all a trust file's reader decodes).
std::string OutlinePem() {
  const std::string subject("\x30\x03\x31\x01\x00", 5);
  const std::string tbs = std::string("\x02\x01\x01\x30\x00\x30\x00\x30\x00", 9) + subject;
  const std::string der = "\x30" + std::string(1, static_cast<char>(tbs.size() + 2)) + "\x30" +
                          std::string(1, static_cast<char>(tbs.size())) + tbs;
  return "-----BEGIN CERTIFICATE-----\n" + Base64(der) + "\n-----END CERTIFICATE-----\n";
}

// The trust sources that tests name: a good file, a hashed directory (its one
// entry needs no content: the directory is only looked at by name), and the
// sources that give no roots.
class Sources {
 public:
  Sources() {
    dir_.Write("certs/0a1b2c3d.0", OutlinePem());
    dir_.Write("good.pem", "# roots\n" + OutlinePem());
    dir_.Write("empty", "");
    dir_.Write("text.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    dir_.Write("unhashed/ca.pem", OutlinePem());
    ::mkdir(dir_.Path("dir").c_str(), 0755);
    ::mkfifo(dir_.Path("fifo").c_str(), 0644);
    const int huge = ::open(dir_.Path("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(huge, static_cast<off_t>(kMaxFileSize) + 1), 0);  // sparse: nothing written
    ::close(huge);
    const int limit = ::open(dir_.Path("at-limit").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(limit, static_cast<off_t>(kMaxFileSize)), 0);
    ::close(limit);
  }
  // The path of `name` in the directory; "/dev/zero" and "" stay as they are.
  std::string operator()(const std::string& name) const {
    return name.empty() || name.starts_with('/') ? name : dir_.Path(name);
  }

 private:
  test_support::TempDir dir_;
};

TEST(Roots, ComeFromTheFileOrElseFromTheDirectories) {
  const Sources path;
  struct Case {
    std::string file, dir;
    std::size_t file_certificates;  // 0: the directories serve alone
  };
  for (const Case& c : {
           Case{"good.pem", "", 1},
           Case{"good.pem", "missing", 1},  // the directories are not looked at
           Case{"", "certs", 0},
           Case{"missing.pem", "certs", 0},
           Case{"empty", "certs", 0},
           Case{"dir", "certs", 0},
           Case{"fifo", "certs", 0},
           Case{"/dev/zero", "certs", 0},
           Case{"huge", "certs", 0},
       }) {
    const std::string dir = c.dir.empty() ? "" : path(c.dir);
    auto roots = ReadRoots(path(c.file), dir);
    ASSERT_TRUE(roots) << c.file << ": " << roots.error().text();
    EXPECT_EQ(*roots == nullptr ? 0 : (*roots)->certificates.size(), c.file_certificates) << c.file;
  }
  // Directories are separated by colons, empty parts left out; any one will do.
  auto roots =
      ReadRoots(path("missing.pem"), ":" + path("missing") + "::" + path("unhashed") + ":" + path("certs"));
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(*roots, nullptr);
}

// The text ReadRoots fails with, for the sources tried and why each gave no root.
struct Tried {
  std::string kind;  // "file" or "directory"
  std::string path;
  std::string why;
};

std::string NoRootFound(const std::vector<Tried>& tried) {
  std::string text = "no trusted root certificate found; tried ";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) text += ", ";
    text += tried[i].kind;
    text += " \"";
    text += tried[i].path;
    text += "\" (";
    text += tried[i].why;
    text += ')';
  }
  return text;
}

TEST(Roots, FailNamingEverySourceTried) {
  const Sources path;
  const auto file = [&](const std::string& name, const std::string& why) {
    return Tried{.kind = "file", .path = path(name), .why = why};
  };
  const auto dir = [&](const std::string& name, const std::string& why) {
    return Tried{.kind = "directory", .path = path(name), .why = why};
  };
  const std::string missing = "no such file or directory";
  const Tried unhashed = dir("unhashed", "no certificate named by its subject hash");
  struct Case {
    std::string file, dirs;
    std::vector<Tried> tried;
  };
  for (const Case& c : {
           Case{"missing.pem", "unhashed", {file("missing.pem", missing), unhashed}},
           Case{"missing.pem", "", {file("missing.pem", missing)}},
           Case{"", "unhashed", {unhashed}},
           Case{"", "missing", {dir("missing", missing)}},
           Case{"", "good.pem", {dir("good.pem", "not a directory")}},
           Case{"", "fifo", {dir("fifo", "not a directory")}},  // and not waited on
           Case{"empty", "unhashed", {file("empty", "empty"), unhashed}},
           Case{"text.pem", "unhashed", {file("text.pem", "no PEM certificate in it"), unhashed}},
           Case{"at-limit", "unhashed", {file("at-limit", "no PEM certificate in it"), unhashed}},
           Case{"dir", "unhashed", {file("dir", "is a directory"), unhashed}},
           Case{"fifo", "unhashed", {file("fifo", "not a regular file"), unhashed}},
           Case{"/dev/zero", "unhashed", {file("/dev/zero", "not a regular file"), unhashed}},
           Case{"huge", "unhashed", {file("huge", "larger than 16 MiB"), unhashed}},
           Case{"missing.pem",
                "missing:unhashed",
                {file("missing.pem", missing), dir("missing", missing), unhashed}},
       }) {
    std::string dirs;
    if (!c.dirs.empty()) {
      for (std::string_view rest = c.dirs;;) {
        const std::size_t colon = rest.find(':');
        if (!dirs.empty()) dirs += ':';
        dirs += path(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    auto roots = ReadRoots(path(c.file), dirs);
    ASSERT_FALSE(roots) << c.file << " " << c.dirs;
    EXPECT_EQ(roots.error().text(), NoRootFound(c.tried));
  }
  auto nothing = ReadRoots("", "");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(),
            "no trusted root certificate found: no file or directory to read them from");
}

TEST(Roots, AFileNobodyMayReadIsNamedSo) {
  const test_support::TempDir dir;
  const std::string file = dir.Write("locked.pem", OutlinePem(), 0);
  // Root reads any file, unless run without that capability
  // (setpriv --bounding-set=-dac_override,-dac_read_search).
  if (const sys::Fd readable(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); readable.valid()) {
    GTEST_SKIP() << "this process reads any file";
  }
  auto roots = ReadRoots(file, "");
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().text(), NoRootFound({{.kind = "file", .path = file, .why = "permission denied"}}));
}

}  // namespace
}  // namespace tarmesh::http::trust
