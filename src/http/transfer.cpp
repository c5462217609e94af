#include "http/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/quirks.h"
#include "http/rules.h"

namespace tarmesh::http {
namespace {

// "HTTP/1.1 200 OK" -> 200; 0 when the line is no status line.
int ParseStatus(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

void AddHeaderLine(Transfer& transfer, std::string_view line) {
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    // An obsolete folded continuation line belongs to the previous value.
    std::string& value = transfer.headers.back().value;
    value += ' ';
    value += rules::TrimValue(line);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  transfer.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(rules::TrimValue(line.substr(colon + 1)))});
}

// Body bytes go into the buffer of a waiting read first, the rest into `pending`.
void KeepBody(Transfer& transfer, std::string_view bytes) {
  if (transfer.sink != nullptr) {
    const std::size_t direct = std::min(bytes.size(), transfer.sink_capacity - transfer.sink_filled);
    std::memcpy(transfer.sink + transfer.sink_filled, bytes.data(), direct);
    transfer.sink_filled += direct;
    bytes.remove_prefix(direct);
  }
  transfer.pending.append(bytes);
}

// libcurl sends a request once more, on a new connection, when the kept
// connection it went out on ended before any byte of the reply arrived. That is
// allowed once, and only when no byte of the request was written (libcurl counts
// the request bytes handed to the socket over the whole transfer): a request
// whose bytes may have reached the service is never sent twice. A refused
// re-send keeps what ended the kept connection, and the transfer fails with it.
bool MayStartAgain(Transfer& transfer) {
  long written = 0;
  if (transfer.curl->easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK) written = -1;
  if (transfer.starts == 1 && written == 0) return true;
  // The error buffer still holds libcurl's words for the end of the kept
  // connection (nothing when it simply closed); what libcurl writes about the
  // refusal must not replace them.
  transfer.resend_refused = true;
  transfer.lost_detail = transfer.error_buffer;
  long os_errno = 0;
  if (!transfer.lost_detail.empty() &&
      transfer.curl->easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) {
    transfer.lost_errno = static_cast<int>(os_errno);
  }
  return false;
}

}  // namespace

// True when the finished header block is a redirect that will be followed (or
// that fails the operation): its body is never needed.
bool FollowsRedirect(const Transfer& transfer) {
  if (!rules::RedirectFor(transfer.status, transfer.method)) return false;
  const auto location = FindHeader(transfer.headers, "Location");
  return location && !location->empty();
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  // Trailers of a chunked body come after the final block; they are not kept.
  if (transfer.headers_complete) return length;
  transfer.head_bytes += length;
  if (transfer.head_bytes > kMaxReplyHead || length > kMaxReplyHeaderLine) {
    transfer.head_too_large = true;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer.status = ParseStatus(line);
    transfer.headers.clear();
    return length;
  }
  if (!line.empty()) {
    AddHeaderLine(transfer, line);
    return length;
  }
  // A blank line ends a header block; an interim reply is followed by another.
  if (transfer.status >= 100 && transfer.status < 200) return length;
  transfer.headers_complete = true;
  transfer.chunked = rules::IsChunked(transfer.headers);
  quirks::AcknowledgeNow(transfer);
  // A body nobody reads: what arrives with the headers is dropped, and the
  // transfer ends once the caller has the headers. A body complete by then
  // leaves the connection open for the next request.
  transfer.discard_body = transfer.stop_at_headers || FollowsRedirect(transfer);
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.discard_body) {
    transfer.discarded += length;
    if (transfer.discarded > kDiscardLimit) {
      // Returning less than given ends the transfer (and its connection) at once.
      transfer.stopped_at_headers = true;
      return 0;
    }
    return length;
  }
  const bool reading = transfer.sink != nullptr && transfer.sink_filled < transfer.sink_capacity;
  if (!reading && transfer.pending.size() - transfer.pending_read >= kBodyWindow) {
    // Nobody is reading and the window is full: libcurl keeps these bytes and
    // reads nothing more from the connection until the transfer is resumed.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!transfer.chunked) {
    KeepBody(transfer, std::string_view(data, length));
    return length;
  }
  transfer.dechunker.Feed(std::string_view(data, length),
                          [&transfer](std::string_view piece) { KeepBody(transfer, piece); });
  if (transfer.dechunker.failed()) {
    // Returning less than given ends the transfer.
    transfer.chunk_failed = true;
    return 0;
  }
  return length;
}

// Feeds libcurl the produced body of the running request.
size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<BodyProducer*>(user)->Produce(buffer, size * count);
}

// libcurl asks to go back when it sends the body again on a fresh connection.
int OnUploadSeek(void* user, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<BodyProducer*>(user)->Rewind();
  return CURL_SEEKFUNC_OK;
}

// A connection for a request that has started before in this transfer is
// libcurl's re-send: refused here, no connection is made for it.
curl_socket_t OnOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.starts > 0 && !MayStartAgain(transfer)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called each time the request is about to go out on a connection: once per
// transfer, and again for a re-send on a connection that libcurl did not open
// (one taken from its cache).
int OnRequestStart(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                   int /*local_port*/) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.starts > 0 && !MayStartAgain(transfer)) return CURL_PREREQFUNC_ABORT;
  ++transfer.starts;
  return CURL_PREREQFUNC_OK;
}

int OnSocketCreated(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    quirks::QuickAck(socket);
    try {
      static_cast<Sockets*>(user)->push_back(socket);
    } catch (const std::bad_alloc&) {
      return CURL_SOCKOPT_ERROR;  // a connection the client cannot watch is not made
    }
  }
  return CURL_SOCKOPT_OK;
}

int OnSocketClosed(void* user, curl_socket_t socket) {
  std::erase(*static_cast<Sockets*>(user), socket);
  return ::close(socket);
}

// True when a connection kept for the next request can be read from: it holds
// bytes that no request asked for (a stray reply, a 408 sent before closing, a
// TLS alert), or has ended. Such a connection is not used again: what it holds
// would be taken for the reply to the next request. Between transfers no
// connection is in use, so every open one is a kept one.
bool HoldsUnreadBytes(const Sockets& sockets) {
  for (const curl_socket_t socket : sockets) {
    pollfd ready{.fd = socket, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 0) > 0 && ready.revents != 0) return true;
  }
  return false;
}

// Hands every TLS connection the client's one trust store.
CURLcode OnSslContext(CURL* /*easy*/, void* ssl_context, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  auto ssl = LoadOpenssl();
  if (!ssl) return CURLE_SSL_CACERT_BADFILE;
  (*ssl)->SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

}  // namespace tarmesh::http
