#include "http/trust.h"

#include <gtest/gtest.h>

namespace http::trust {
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

}  // namespace
}  // namespace http::trust
