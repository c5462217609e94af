// The state of the transfer running on the client's libcurl handle and the libcurl callbacks that fill it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "http/chunked.h"
#include "http/curl_api.h"
#include "http/http.h"

namespace tarmesh::http {

// The most reply body bytes held while the caller is not reading: beyond it
// the transfer pauses until the caller reads again.
inline constexpr std::size_t kBodyWindow = std::size_t{1} << 20;
// A reply whose body is not wanted keeps its connection for the next request
// only when the body is complete in what has arrived with the headers, and is
// at most this long; otherwise the connection is closed.
inline constexpr std::size_t kDiscardLimit = std::size_t{64} << 10;
// The limits on the reply's head and a chunked body's lines (kMaxReplyHead,
// kMaxReplyHeaderLine, kMaxTrailerLine) are in reply.h; libcurl's own are a
// line of 100 KiB and 300 KiB in all, and 4 KiB for a trailer field, which it
// fails as "out of memory".

// What the callbacks learn about the transfer running on the easy handle.
struct Transfer {
  // Set before the transfer starts.
  std::string method;            // of this hop: decides whether a reply is followed
  bool stop_at_headers = false;  // end the transfer once the final headers are in
  bool decoding = false;         // gzip was asked for: a gzip reply is decompressed by us

  // The reply. Interim (1xx) header blocks are dropped.
  int status = 0;
  std::vector<Header> headers;
  bool headers_complete = false;
  bool stopped_at_headers = false;  // ended on purpose: its write error is no failure
  bool discard_body = false;        // the body is not wanted: bytes arriving with the headers are dropped
  bool chunked = false;             // libcurl hands the body over with its chunk framing
  Dechunker dechunker;
  bool chunk_failed = false;  // the dechunker refused the body (see its error)
  std::size_t discarded = 0;
  std::string refused;  // why the request was not sent at all
  // Of all header blocks of the reply, interim ones included: libcurl counts
  // them together against its own, higher limit.
  std::size_t head_bytes = 0;
  bool head_too_large = false;

  // How often the request started out; a second start is libcurl's re-send
  // (see MayStartAgain).
  int starts = 0;
  bool resend_refused = false;
  std::string lost_detail;  // libcurl's words when the kept connection ended
  int lost_errno = 0;
  const char* error_buffer = nullptr;

  // Body bytes go straight into the buffer of a waiting read; what does not fit
  // waits in `pending`.
  char* sink = nullptr;
  std::size_t sink_capacity = 0;
  std::size_t sink_filled = 0;
  std::string pending;
  std::size_t pending_read = 0;
  bool paused = false;  // the last body bytes were refused: libcurl holds them and reads no more

  // For acknowledging at once (see AcknowledgeNow).
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;

  // The end of the transfer.
  bool running = false;  // attached to the multi handle
  bool done = false;
  CURLcode result = CURLE_OK;
};

// The client's open connections, so that one holding bytes nobody asked for is
// not used again (see HoldsUnreadBytes).
using Sockets = std::vector<curl_socket_t>;

// True when the finished header block is a redirect that will be followed (or
// that fails the operation): its body is never needed.
bool FollowsRedirect(const Transfer& transfer);

// The callbacks, each given the Transfer (the socket callbacks: the Sockets)
// as its user pointer. Header lines and body bytes of the reply:
size_t OnHeader(char* data, size_t size, size_t count, void* user);
size_t OnBody(char* data, size_t size, size_t count, void* user);
// The produced request body (the user pointer is the BodyProducer):
size_t OnUpload(char* buffer, size_t size, size_t count, void* user);
int OnUploadSeek(void* user, curl_off_t offset, int origin);
// Each start of the request, and each socket for it: a re-send only while no
// byte of the request was written.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
int OnRequestStart(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);
// The client's sockets, kept in its Sockets:
int OnSocketCreated(void* user, curl_socket_t socket, curlsocktype purpose);
int OnSocketClosed(void* user, curl_socket_t socket);
bool HoldsUnreadBytes(const Sockets& sockets);
// Hands every TLS connection the client's one trust store (the user pointer).
CURLcode OnSslContext(CURL* easy, void* ssl_context, void* user);

}  // namespace tarmesh::http
