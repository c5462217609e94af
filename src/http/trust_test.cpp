// Where the trusted roots come from, without a handshake: PEM blocks, hashed directories, and the
// error that names every source tried. The handshake against them is tests/test_trust.py's.
#include "http/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

std::string base64(std::string_view bytes) {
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

// DER of one element of `tag` holding `contents` (short and long lengths).
std::string der(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  if (contents.size() < 0x80) {
    out += static_cast<char>(contents.size());
  } else {
    out += '\x82';
    out += static_cast<char>(contents.size() >> 8);
    out += static_cast<char>(contents.size() & 0xFF);
  }
  return out + contents;
}

// A Name of one common name, of the string type `tag`, its value's bytes as given.
std::string common_name(unsigned char tag, const std::string& value) {
  const std::string common_name_oid("\x06\x03\x55\x04\x03", 5);
  return der(0x30, der(0x31, der(0x30, common_name_oid + der(tag, value))));
}

// The outline of a certificate for `subject` (all a trust file's reader decodes).
std::string outline_der(const std::string& subject) {
  return der(0x30, der(0x30, std::string("\x02\x01\x01\x30\x00\x30\x00\x30\x00", 9) + subject));
}

// A PEM file with one certificate outline, named `name` (UTF8String).
std::string outline_pem(const std::string& name = "root") {
  return "-----BEGIN CERTIFICATE-----\n" + base64(outline_der(common_name(0x0C, name))) +
         "\n-----END CERTIFICATE-----\n";
}

// The subject of a bundle's first certificate: "directory" for none (a
// hashed directory serves), else the common name that outline_pem gave it.
std::string first_name(const std::unique_ptr<Store::Bundle>& bundle) {
  if (bundle == nullptr) return "directory";
  if (bundle->certificates.empty() || !bundle->certificates[0].subject) return "(none)";
  const std::string& subject = *bundle->certificates[0].subject;
  const std::string name = subject.substr(std::min(subject.size(), common_name(0x0C, "").size()));
  return subject == common_name(0x0C, name) ? name : "(not a name of outline_pem)";
}

// The sources tests name: a file (none when "") and directories.
Sources named(const std::string& file, std::vector<std::string> directories) {
  Sources sources{.files = {}, .directories = std::move(directories)};
  if (!file.empty()) sources.files.push_back(file);
  return sources;
}

// The trust sources that tests name: a good file, a hashed directory (its one
// entry needs no content: the directory is only looked at by name), and the
// sources that give no roots.
class Paths {
 public:
  Paths() {
    dir_.Write("certs/0a1b2c3d.0", outline_pem());
    dir_.Write("good.pem", "# roots\n" + outline_pem());
    dir_.Write("empty", "");
    dir_.Write("text.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    dir_.Write("unhashed/ca.pem", outline_pem());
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
  const Paths path;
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
    auto roots =
        ReadRoots(named(path(c.file), c.dir.empty() ? std::vector<std::string>{} : std::vector{path(c.dir)}));
    ASSERT_TRUE(roots) << c.file << ": " << roots.error().text();
    EXPECT_EQ(*roots == nullptr ? 0 : (*roots)->certificates.size(), c.file_certificates) << c.file;
  }
  // Any one directory will do.
  auto roots = ReadRoots(named(path("missing.pem"), {path("missing"), path("unhashed"), path("certs")}));
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(*roots, nullptr);
}

// The text ReadRoots fails with, for the sources tried and why each gave no root.
struct Tried {
  std::string kind;  // "file" or "directory"
  std::string path;
  std::string why;
};

std::string no_root_found(const std::vector<Tried>& tried) {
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
  const Paths path;
  const auto file = [&](const std::string& name, const std::string& why) {
    return Tried{.kind = "file", .path = path(name), .why = why};
  };
  const auto dir = [&](const std::string& name, const std::string& why) {
    return Tried{.kind = "directory", .path = path(name), .why = why};
  };
  const std::string missing = "no such file or directory";
  const Tried unhashed = dir("unhashed", "no certificate named by its subject hash");
  struct Case {
    std::string file;
    std::vector<std::string> dirs;
    std::vector<Tried> tried;
  };
  for (const Case& c : {
           Case{"missing.pem", {"unhashed"}, {file("missing.pem", missing), unhashed}},
           Case{"missing.pem", {}, {file("missing.pem", missing)}},
           Case{"", {"unhashed"}, {unhashed}},
           Case{"", {"missing"}, {dir("missing", missing)}},
           Case{"", {"good.pem"}, {dir("good.pem", "not a directory")}},
           Case{"", {"fifo"}, {dir("fifo", "not a directory")}},  // and not waited on
           Case{"empty", {"unhashed"}, {file("empty", "empty"), unhashed}},
           Case{"text.pem", {"unhashed"}, {file("text.pem", "no PEM certificate in it"), unhashed}},
           Case{"at-limit", {"unhashed"}, {file("at-limit", "no PEM certificate in it"), unhashed}},
           Case{"dir", {"unhashed"}, {file("dir", "is a directory"), unhashed}},
           Case{"fifo", {"unhashed"}, {file("fifo", "not a regular file"), unhashed}},
           Case{"/dev/zero", {"unhashed"}, {file("/dev/zero", "not a regular file"), unhashed}},
           Case{"huge", {"unhashed"}, {file("huge", "larger than 16 MiB"), unhashed}},
           Case{"missing.pem",
                {"missing", "unhashed"},
                {file("missing.pem", missing), dir("missing", missing), unhashed}},
       }) {
    std::vector<std::string> dirs;
    for (const std::string& name : c.dirs) dirs.push_back(path(name));
    auto roots = ReadRoots(named(path(c.file), dirs));
    ASSERT_FALSE(roots) << c.file;
    EXPECT_EQ(roots.error().text(), no_root_found(c.tried));
  }
  auto nothing = ReadRoots(Sources{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(),
            "no trusted root certificate found: no file or directory to read them from");
}

TEST(Roots, AFileNobodyMayReadIsNamedSo) {
  const test_support::TempDir dir;
  const std::string file = dir.Write("locked.pem", outline_pem(), 0);
  // Root reads any file, unless run without that capability
  // (setpriv --bounding-set=-dac_override,-dac_read_search).
  if (const sys::Fd readable(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); readable.valid()) {
    GTEST_SKIP() << "this process reads any file";
  }
  auto roots = ReadRoots(named(file, {}));
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().text(),
            no_root_found({{.kind = "file", .path = file, .why = "permission denied"}}));
}

TEST(Roots, AreTheVariablesOrElseTheSystems) {
  const std::vector<std::string> system_files = {
      "/r/etc/ssl/certs/ca-certificates.crt",
      "/r/etc/pki/tls/certs/ca-bundle.crt",
      "/r/etc/ssl/ca-bundle.pem",
      "/r/etc/pki/tls/cacert.pem",
      "/r/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/r/etc/ssl/cert.pem",
      "/r/etc/ca-certificates/extracted/tls-ca-bundle.pem",
  };
  const std::vector<std::string> system_dirs = {"/r/etc/ssl/certs", "/r/etc/pki/tls/certs"};
  struct Case {
    const char* file;
    const char* dir;
    std::vector<std::string> files, dirs;
  };
  for (const Case& c : {
           Case{nullptr, nullptr, system_files, system_dirs},
           Case{"", "", system_files, system_dirs},  // set but empty is unset
           Case{"/a.pem", nullptr, {"/a.pem"}, system_dirs},
           Case{"/a.pem", "", {"/a.pem"}, system_dirs},
           Case{"/a.pem", "/d", {"/a.pem"}, {"/d"}},
           Case{nullptr, "/d", {}, {"/d"}},
           Case{"", "/d1::/d2:", {}, {"/d1", "/d2"}},  // split as OpenSSL does, empty parts left out
           Case{"a.pem", "d", {"a.pem"}, {"d"}},       // the variables' paths as they are
           Case{nullptr, ":", {}, {}},
       }) {
    const Sources sources = ChooseSources(c.file, c.dir, "/r");
    EXPECT_EQ(sources.files, c.files) << (c.file ? c.file : "(unset)") << " " << (c.dir ? c.dir : "(unset)");
    EXPECT_EQ(sources.directories, c.dirs)
        << (c.file ? c.file : "(unset)") << " " << (c.dir ? c.dir : "(unset)");
  }
  EXPECT_EQ(ChooseSources(nullptr, nullptr).files.front(), "/etc/ssl/certs/ca-certificates.crt");
}

// What each distribution's layout gives: its bundle's roots, or its hashed
// directory's, or the error naming every path tried.
TEST(Roots, AreFoundWhereEachDistributionKeepsThem) {
  struct Case {
    std::string layout;
    std::vector<std::pair<std::string, std::string>>
        files;  // path under the root: the root certificate's name
    std::vector<std::pair<std::string, std::string>> links;  // path: where it points
    std::string serves;  // the name in the roots found; "directory" when a hashed directory serves
  };
  const std::string debian = "etc/ssl/certs/ca-certificates.crt";
  const std::string hashed = "etc/ssl/certs/0a1b2c3d.0";
  for (const Case& c : {
           Case{"Debian", {{debian, "debian"}, {hashed, "hashed"}}, {}, "debian"},
           Case{"Debian without hash links", {{debian, "debian"}}, {}, "debian"},
           Case{"Debian's hash links alone", {{hashed, "hashed"}}, {}, "directory"},
           Case{"RHEL 7 and later",
                {{"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "rhel"}},
                {{"etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem"}},
                "rhel"},
           Case{"RHEL's extracted bundle alone",
                {{"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "rhel"}},
                {},
                "rhel"},
           Case{"Fedora, RHEL 6", {{"etc/pki/tls/certs/ca-bundle.crt", "fedora"}}, {}, "fedora"},
           Case{"SUSE", {{"etc/ssl/ca-bundle.pem", "suse"}}, {}, "suse"},
           Case{"OpenELEC", {{"etc/pki/tls/cacert.pem", "openelec"}}, {}, "openelec"},
           Case{"Alpine", {{"etc/ssl/cert.pem", "alpine"}}, {}, "alpine"},
           Case{"Arch",
                {{"etc/ca-certificates/extracted/tls-ca-bundle.pem", "arch"}},
                {{debian, "../../ca-certificates/extracted/tls-ca-bundle.pem"}},
                "arch"},
           Case{"Arch's extracted bundle alone",
                {{"etc/ca-certificates/extracted/tls-ca-bundle.pem", "arch"}},
                {},
                "arch"},
           // The first that gives a root serves; one that gives none is passed over.
           Case{"Debian and SUSE", {{debian, "debian"}, {"etc/ssl/ca-bundle.pem", "suse"}}, {}, "debian"},
           Case{"an empty Debian bundle and Alpine's",
                {{debian, ""}, {"etc/ssl/cert.pem", "alpine"}},
                {},
                "alpine"},
           Case{"a dangling Debian link and Alpine's",
                {{"etc/ssl/cert.pem", "alpine"}},
                {{debian, "nowhere.pem"}},
                "alpine"},
       }) {
    const test_support::TempDir root;
    for (const auto& [file, name] : c.files) root.Write(file, name.empty() ? "" : outline_pem(name));
    for (const auto& [link, target] : c.links) {
      std::filesystem::create_directories(std::filesystem::path(root.Path(link)).parent_path());
      ASSERT_EQ(::symlink(target.c_str(), root.Path(link).c_str()), 0) << link;
    }
    auto roots = ReadRoots(ChooseSources(nullptr, nullptr, root.path()));
    ASSERT_TRUE(roots) << c.layout << ": " << roots.error().text();
    EXPECT_EQ(first_name(*roots), c.serves) << c.layout;
  }
}

TEST(Roots, FromNoSystemNameEveryPathTried) {
  const test_support::TempDir root;
  const auto in = [&](const std::string& path) { return root.path() + path; };
  const std::string missing = "no such file or directory";
  auto roots = ReadRoots(ChooseSources(nullptr, nullptr, root.path()));
  ASSERT_FALSE(roots);
  EXPECT_EQ(
      roots.error().text(),
      no_root_found({
          {.kind = "file", .path = in("/etc/ssl/certs/ca-certificates.crt"), .why = missing},
          {.kind = "file", .path = in("/etc/pki/tls/certs/ca-bundle.crt"), .why = missing},
          {.kind = "file", .path = in("/etc/ssl/ca-bundle.pem"), .why = missing},
          {.kind = "file", .path = in("/etc/pki/tls/cacert.pem"), .why = missing},
          {.kind = "file", .path = in("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"), .why = missing},
          {.kind = "file", .path = in("/etc/ssl/cert.pem"), .why = missing},
          {.kind = "file", .path = in("/etc/ca-certificates/extracted/tls-ca-bundle.pem"), .why = missing},
          {.kind = "directory", .path = in("/etc/ssl/certs"), .why = missing},
          {.kind = "directory", .path = in("/etc/pki/tls/certs"), .why = missing},
      }));

  // Each reason as it comes: an empty bundle, a folder without hashed names.
  root.Write("etc/ssl/certs/ca-certificates.crt", "");
  root.Write("etc/ssl/cert.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ::mkdir(root.Path("etc/pki").c_str(), 0755);
  ::mkfifo(root.Path("etc/pki/tls").c_str(), 0644);
  roots = ReadRoots(ChooseSources(nullptr, nullptr, root.path()));
  ASSERT_FALSE(roots);
  EXPECT_EQ(
      roots.error().text(),
      no_root_found({
          {.kind = "file", .path = in("/etc/ssl/certs/ca-certificates.crt"), .why = "empty"},
          {.kind = "file", .path = in("/etc/pki/tls/certs/ca-bundle.crt"), .why = "not a directory"},
          {.kind = "file", .path = in("/etc/ssl/ca-bundle.pem"), .why = missing},
          {.kind = "file", .path = in("/etc/pki/tls/cacert.pem"), .why = "not a directory"},
          {.kind = "file", .path = in("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"), .why = missing},
          {.kind = "file", .path = in("/etc/ssl/cert.pem"), .why = "no PEM certificate in it"},
          {.kind = "file", .path = in("/etc/ca-certificates/extracted/tls-ca-bundle.pem"), .why = missing},
          {.kind = "directory",
           .path = in("/etc/ssl/certs"),
           .why = "no certificate named by its subject hash"},
          {.kind = "directory", .path = in("/etc/pki/tls/certs"), .why = "not a directory"},
      }));
}

TEST(Roots, AreReadAsFarAsTheFirstCertificate) {
  const test_support::TempDir dir;
  // 600 certificates after the first (about 60 KB), as in a system bundle.
  std::string rest;
  for (int i = 0; i < 600; ++i) rest += outline_pem("root " + std::to_string(i));
  struct Case {
    std::string name;
    std::string text;
    std::size_t certificates;  // in all
  };
  // A first certificate cut by the end of the first read (16 KiB), and one
  // after 40 KB of blocks of other kinds, are found all the same.
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\n" + std::string(1000, 'A') + "\n-----END PRIVATE KEY-----\n";
  std::string keys;
  while (keys.size() < 40000) keys += key;
  keys += outline_pem("first");
  for (const Case& c : {
           Case{"first", outline_pem("first") + rest, 601},
           Case{"cut", std::string(16 * 1024 - 40, '#') + "\n" + outline_pem("first") + rest, 601},
           Case{"after keys", keys + rest, 601},
       }) {
    const std::string file = dir.Write(c.name, c.text);
    auto roots = ReadRoots(named(file, {}));
    ASSERT_TRUE(roots) << c.name << ": " << roots.error().text();
    Store::Bundle& bundle = **roots;
    EXPECT_EQ(bundle.certificates.size(), 1U) << c.name;
    EXPECT_EQ(first_name(*roots), "first") << c.name;
    EXPECT_LT(bundle.text.size, c.text.size()) << c.name;
    EXPECT_FALSE(bundle.complete()) << c.name;
    ReadAll(bundle);
    EXPECT_TRUE(bundle.complete()) << c.name;
    EXPECT_EQ(std::string_view(bundle.text.data, bundle.text.size), c.text) << c.name;
    ASSERT_EQ(bundle.certificates.size(), c.certificates) << c.name;
    // Every block still lies in the text, moved as it grew.
    for (const auto& entry : bundle.certificates) {
      ASSERT_GE(entry.block.base64.data(), bundle.text.data);
      ASSERT_LE(entry.block.base64.data() + entry.block.base64.size(), bundle.text.data + bundle.text.size);
    }
    EXPECT_EQ(bundle.certificates.back().subject, common_name(0x0C, "root 599")) << c.name;
  }
}

TEST(Pem, BlocksCutByTheEndOfWhatIsReadAreFoundOnceTheRestIs) {
  const std::string text = "# roots\n" + outline_pem("one") +
                           "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                           outline_pem("two");
  const std::vector<PemBlock> whole = PemBlocks(text);
  ASSERT_EQ(whole.size(), 2U);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::size_t at = 0;
    std::vector<PemBlock> found;
    while (auto block = NextPemBlock(std::string_view(text).substr(0, cut), at)) found.push_back(*block);
    while (auto block = NextPemBlock(text, at)) found.push_back(*block);
    ASSERT_EQ(found.size(), whole.size()) << cut;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].base64.data(), whole[i].base64.data()) << cut;
      EXPECT_EQ(found[i].base64.size(), whole[i].base64.size()) << cut;
    }
  }
}

TEST(Roots, NamesAreComparedAsOpensslComparesThem) {
  const auto utf16 = [](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) out += std::string{'\0', c};
    return out;
  };
  const auto utf32 = [](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) out += std::string{'\0', '\0', '\0', c};
    return out;
  };
  constexpr unsigned char kUtf8 = 0x0C, kPrintable = 0x13, kIa5 = 0x16, kBmp = 0x1E, kUniversal = 0x1C;
  const auto letters = [](const std::string& name) { return LooseName(name).value_or("(not a name)"); };
  // One name whatever its string type, letter case and blanks.
  const std::string expected = "aaceelmpx";  // "Example CA", sorted
  for (const std::string& name : {common_name(kPrintable, "Example CA"), common_name(kUtf8, "example  ca"),
                                  common_name(kIa5, " EXAMPLE CA "), common_name(kBmp, utf16("Example CA")),
                                  common_name(kUniversal, utf32("Example\tCA"))}) {
    EXPECT_EQ(letters(name), expected);
  }
  EXPECT_EQ(letters(common_name(kUtf8, "Example CA 2")), "2aaceelmpx");
  // Letters past ASCII are no letters, in UTF-8 as in UTF-16 (U+0141 U+0041: bytes "\x01\x41\x00\x41").
  EXPECT_EQ(letters(common_name(kUtf8,
                                "\xC5\x81"
                                "A")),
            "a");
  EXPECT_EQ(letters(common_name(kBmp, std::string("\x01\x41\x00\x41", 4))), "a");
  // Two attributes, and a set of two.
  const std::string oid("\x06\x03\x55\x04\x0A", 5);
  const std::string organization = der(0x30, oid + der(kUtf8, "Org"));
  const std::string common_name_pair = der(0x30, std::string("\x06\x03\x55\x04\x03", 5) + der(kUtf8, "CA"));
  EXPECT_EQ(letters(der(0x30, der(0x31, organization) + der(0x31, common_name_pair))), "acgor");
  EXPECT_EQ(letters(der(0x30, der(0x31, organization + common_name_pair))), "acgor");
  EXPECT_EQ(letters(der(0x30, "")), "");
  for (const std::string& bad :
       {std::string(), std::string("\x30\x05\x31\x03", 4), der(0x31, ""), der(0x30, der(0x30, "")),
        der(0x30, der(0x31, der(0x30, oid))), common_name(kUtf8, "CA") + "x",
        // A pair whose head runs past its set's end, and whose value runs past the name's.
        std::string("\x30\x0A\x31\x01\x30\x7F\x06\x00\x0C\x7B\x41\x41", 12)}) {
    EXPECT_EQ(letters(bad), "(not a name)");
  }
}

}  // namespace
}  // namespace tarmesh::http::trust
