#include "http/quirks.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarmesh::http::quirks {
namespace {

bool SystemResolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// What the look-up thread and the waiting send share; whichever leaves last frees it.
struct Shared {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool known = false;
};

}  // namespace

Outcome NonAsciiName(const std::string& host, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& resolves) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return Outcome::Known;
  }
  const std::function<bool(const std::string&)> resolver = resolves ? resolves : SystemResolves;
  if (std::chrono::steady_clock::now() >= deadline) return Outcome::TimedOut;
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, host, resolver] {
      const bool known = resolver(host);
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->known = known;
      shared->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the look-up runs here, as libcurl's own would.
    return resolver(host) ? Outcome::Known : Outcome::Unknown;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->finished.wait_until(lock, deadline, [&shared] { return shared->done; }))
    return Outcome::TimedOut;
  return shared->known ? Outcome::Known : Outcome::Unknown;
}

bool ToleratesContentLength(Transfer& transfer, std::string_view error) {
  if (transfer.result != CURLE_WEIRD_SERVER_REPLY || transfer.status < 200) return false;
  if (error != "Invalid Content-Length: value") return false;
  if (!transfer.stop_at_headers && !FollowsRedirect(transfer)) return false;
  transfer.headers_complete = true;
  transfer.discard_body = true;
  transfer.result = CURLE_OK;
  return true;
}

CURLcode UnlessUnknown(CURLcode result) {
  return result == CURLE_UNKNOWN_OPTION ? CURLE_OK : result;
}

void QuickAck(curl_socket_t socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Sends the acknowledgement of what has arrived now instead of after the
// delayed-ACK timer (up to 40 ms): a server that writes its headers and body
// separately, with Nagle's algorithm on, waits for it before sending the body.
// On a connection reused for a second request the kernel delays ACKs, so this
// is done whenever a header block is complete.
void AcknowledgeNow(const Transfer& transfer) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (transfer.curl->easy_getinfo(transfer.easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return;
  if (socket == CURL_SOCKET_BAD) return;
  QuickAck(socket);
}

}  // namespace tarmesh::http::quirks
