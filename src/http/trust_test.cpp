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
}

}  // namespace
}  // namespace tarmesh::http::trust
