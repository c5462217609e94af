#include "http/tls.h"

#include <cstdlib>

#include "http/resolve.h"
#include "util/sys.h"

namespace tarmesh::http {
namespace {

// OpenSSL's defaults, and the suites that exchange the key by RSA, which
// OpenSSL's defaults may leave out and older servers still need.
constexpr const char* kCipherList = "DEFAULT:kRSA+AESGCM:kRSA+AES:!aNULL:!eNULL";
// The session's slot for whether the server asked for a certificate: the
// application's slot, which nothing else of ours uses.
constexpr int kAskedSlot = 0;
int g_asked = 1;  // its address marks a session whose server asked

const OpensslApi* g_ssl = nullptr;  // for the callback below

// No client certificate is sent; the request is noted, so that the failure it
// leads to can say why.
int note_certificate_request(SSL* session, X509** /*certificate*/, EVP_PKEY** /*key*/) {
  g_ssl->SSL_set_ex_data(session, kAskedSlot, &g_asked);
  return 0;
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::New(bool verify) {
  auto loaded = LoadOpenssl();
  if (!loaded) return std::move(loaded).error();
  const OpensslApi& ssl = **loaded;
  g_ssl = &ssl;
  std::unique_ptr<TlsContext> tls(new TlsContext());
  tls->ssl_ = &ssl;
  tls->verify_ = verify;
  tls->context_ = ssl.SSL_CTX_new(ssl.TLS_client_method());
  if (tls->context_ == nullptr) return Error("cannot set up TLS: " + tls->TakeErrorText());
  SSL_CTX* context = tls->context_;
  ssl.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  ssl.SSL_CTX_ctrl(context, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr);
  // A server that closes without a close_notify alert ends the body as a
  // plain close does: the framing decides whether the body is whole. A write
  // retried after the socket was full may hand over the same bytes from
  // another address.
  ssl.SSL_CTX_set_options(context,
                          SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  ssl.SSL_CTX_ctrl(context, SSL_CTRL_MODE,
                   SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE, nullptr);
  if (ssl.SSL_CTX_set_cipher_list(context, kCipherList) != 1) {
    return Error("cannot set up TLS: " + tls->TakeErrorText());
  }
  ssl.SSL_CTX_set_client_cert_cb(context, note_certificate_request);
  if (!verify) {
    ssl.SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return tls;
  }
  // Verification trusts the certificates of SSL_CERT_FILE, when set, and the
  // hashed folders of SSL_CERT_DIR, as OpenSSL's own tools do; when neither
  // is set, the first of the system's bundles that holds one and its
  // folders (trust::ChooseSources). The file is read once per client, and the
  // one store serves every connection; the folders are consulted only for the
  // certificates a chain needs.
  auto store =
      trust::Load(ssl, trust::ChooseSources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")));
  if (!store) return Error("TLS trust store unusable: " + store.error().text());
  tls->trust_ = std::move(*store);
  ssl.SSL_CTX_set1_cert_store(context, tls->trust_->get());
  ssl.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return tls;
}

TlsContext::~TlsContext() {
  if (context_ != nullptr) ssl_->SSL_CTX_free(context_);
}

SSL* TlsContext::NewSession(int fd, const std::string& host) const {
  SSL* session = ssl_->SSL_new(context_);
  if (session == nullptr) return nullptr;
  const bool ip = IsAddressLiteral(host);
  bool ok = ssl_->SSL_set_fd(session, fd) == 1;
  // The server name goes out for names only (RFC 6066 allows no address).
  if (ok && !ip) {
    ok = ssl_->SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(host.c_str())) ==
         1;  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  if (ok && verify_) {
    X509_VERIFY_PARAM* param = ssl_->SSL_get0_param(session);
    // A wildcard stands for one whole label, never part of one, and the name
    // must be one of the certificate's alternative names: a subject's common
    // name is not read as one (RFC 6125 section 6.4.4).
    ssl_->X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    ok = ip ? ssl_->X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
            : ssl_->SSL_set1_host(session, host.c_str()) == 1;
  }
  if (!ok) {
    ssl_->SSL_free(session);
    ssl_->ERR_clear_error();
    return nullptr;
  }
  return session;
}

bool TlsContext::AskedForCertificate(SSL* session) const {
  return ssl_->SSL_get_ex_data(session, kAskedSlot) == &g_asked;
}

std::string TlsContext::TakeErrorText() const {
  const unsigned long error = ssl_->ERR_get_error();
  ssl_->ERR_clear_error();
  if (error == 0) return {};
  char text[256] = {};
  ssl_->ERR_error_string_n(error, text, sizeof text);
  return text;
}

std::string TlsContext::HandshakeError(SSL* session, int code, int errnum) const {
  const std::string queued = TakeErrorText();
  if (verify_) {
    const long result = ssl_->SSL_get_verify_result(session);
    if (result != X509_V_OK) {
      return std::string("TLS handshake: certificate verify failed: ") +
             ssl_->X509_verify_cert_error_string(result);
    }
  }
  if (AskedForCertificate(session)) {
    return "TLS handshake failed: the server requires a client certificate, which this program does not send";
  }
  if (!queued.empty()) return "TLS handshake failed: " + queued;
  if (code == SSL_ERROR_SYSCALL && errnum != 0) return "TLS handshake failed: " + sys::ErrorText(errnum);
  return "TLS handshake failed: server closed the connection";
}

}  // namespace tarmesh::http
