#include "http/trust.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace http::trust {
namespace {

const OpensslApi* g_ssl = nullptr;  // for the verification callback

// Refuses proxy certificates (RFC 3820) whatever the environment says.
int RefuseProxyCertificates(int ok, X509_STORE_CTX* context) {
  X509* certificate = g_ssl->X509_STORE_CTX_get_current_cert(context);
  if (certificate != nullptr && (g_ssl->X509_get_extension_flags(certificate) & EXFLAG_PROXY) != 0) {
    g_ssl->X509_STORE_CTX_set_error(context, X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED);
    return 0;
  }
  return ok;
}

constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kBase64 = MakeBase64Table();

// Decodes base64 with line breaks and blanks in it; false when malformed.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::int8_t value = kBase64[static_cast<unsigned char>(c)];
    if (value < 0 || padding > 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return false;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return true;
}

}  // namespace

std::vector<Certificate> PemCertificates(std::string_view text) {
  std::vector<Certificate> found;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t type_start = at + kBegin.size();
    const std::size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    const std::string_view type = text.substr(type_start, type_end - type_start);
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_start = type_end + kDashes.size();
    const std::size_t body_end = text.find(end_line, body_start);
    if (body_end == std::string_view::npos) break;
    at = body_end + end_line.size();
    if (type != "CERTIFICATE" && type != "TRUSTED CERTIFICATE") continue;
    Certificate certificate{.trusted_form = type == "TRUSTED CERTIFICATE", .der = {}};
    if (!DecodeBase64(text.substr(body_start, body_end - body_start), certificate.der)) continue;
    found.push_back(std::move(certificate));
  }
  return found;
}

Result<X509_STORE*> Load(const OpensslApi& ssl, const std::string& file, const std::string& dir) {
  g_ssl = &ssl;
  X509_STORE* store = ssl.X509_STORE_new();
  if (store == nullptr) return Error("cannot create the trust store: out of memory");
  ssl.X509_STORE_set_verify_cb(store, RefuseProxyCertificates);
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::size_t added = 0;
    if (in) {
      // Decoding the base64 ourselves and handing OpenSSL the DER skips its
      // general PEM reader, which costs several times more per certificate.
      for (const Certificate& certificate : PemCertificates(text.view())) {
        const auto* der = reinterpret_cast<const unsigned char*>(certificate.der.data());
        const long length = static_cast<long>(certificate.der.size());
        X509* x509 = certificate.trusted_form ? ssl.d2i_X509_AUX(nullptr, &der, length)
                                              : ssl.d2i_X509(nullptr, &der, length);
        if (x509 == nullptr) continue;
        if (ssl.X509_STORE_add_cert(store, x509) == 1) ++added;
        ssl.X509_free(x509);
      }
    }
    ssl.ERR_clear_error();
    if (added == 0) {
      ssl.X509_STORE_free(store);
      return Error("error setting certificate file: " + file);
    }
  }
  if (!dir.empty()) {
    // Only records the directory: certificates are read when a chain needs them.
    ssl.X509_STORE_load_path(store, dir.c_str());
    ssl.ERR_clear_error();
  }
  return store;
}

}  // namespace http::trust
