#include "http/trust.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarmesh::http::trust
