// The transport's ways around the libcurl it runs on, each with its build and the test that pins it.
#pragma once

// The two builds: the default one loads Debian's libcurl4 (7.88, OpenSSL,
// every protocol and feature); the standalone one links a lean static libcurl
// made from the same source (scripts/bundled_curl.sh: no proxy, no .netrc, no
// IDN library). The end-to-end suite runs against both.
//
// Quirks that live in the libcurl callbacks, where they act (transfer.*):
// - The one re-send (MayStartAgain, both builds): libcurl 7.88 sends a request
//   once more on a new connection whenever a reused one ended before any reply
//   byte, also after the service read it all; CURLINFO_REQUEST_SIZE, which
//   counts the request bytes written over the whole transfer, tells whether
//   any went out. Pinned by tests/test_faults.py (the fault table, the write
//   race) and HttpSend.NeverSendsARequestTwiceAfterItsBytesWereWritten.
// - Trailer fields (kMaxTrailerLine, both builds): libcurl holds one to 4 KiB
//   and fails a longer one as "out of memory"; ours is a little shorter.
//   Pinned by tests/test_faults.py test_endless_reply_lines_end_at_the_line_limit.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "http/transfer.h"

namespace tarmesh::http::quirks {

// Host names beyond ASCII (the two builds differ). Pinned by quirks_test.cpp
// and tests/test_transport.py test_send_failures_name_the_hop_and_the_cause.
enum class Outcome { Known, Unknown, TimedOut };

// Asks whether `host` resolves, through the system's host table and DNS
// configuration, as written; a name all in ASCII is Known at once, without a
// look-up (libcurl looks it up itself, under the deadline it is given).
//
// Debian's libcurl would turn a name with bytes beyond ASCII into its ASCII
// form through the locale, and in the C locale refuses it as a malformed URL;
// the lean libcurl of the standalone build asks the resolver as written. Looked
// up here first, an unknown name fails alike in both.
//
// The look-up runs on a thread of its own, so a slow resolver holds the send
// no longer than `deadline`: TimedOut then, and the look-up, left behind, ends
// by itself. `resolves` stands in for the system's resolver in tests.
Outcome NonAsciiName(const std::string& host, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& resolves = {});

// An empty or malformed Content-Length (both builds): libcurl frames every
// reply by it, so that a connection whose reply is complete serves the next
// request, and fails the transfer with "Invalid Content-Length: value". A
// reply whose body is never read (the login's, a redirect's) is accepted all
// the same, with the header lines before the malformed one; its connection is
// closed. True when `transfer` (which failed with libcurl's `error`) was such a
// reply and is now complete. Pinned by
// HttpSend.HeadersOnlyRequestsAcceptAnEmptyContentLength and
// tests/test_transport.py test_empty_content_length.
bool ToleratesContentLength(Transfer& transfer, std::string_view error);

// Options a build may not know (the standalone build): a libcurl built without
// proxy or .netrc support has neither to turn off, and refuses their options
// as unknown. Returns `result`, with CURLE_UNKNOWN_OPTION read as done. Pinned
// by tests/test_transport.py test_proxy_variables_are_ignored.
CURLcode UnlessUnknown(CURLcode result);

// Delayed acknowledgements (both builds; Linux): see AcknowledgeNow. A timing
// device, not a behaviour: no test pins it.
void QuickAck(curl_socket_t socket);
// Sends the acknowledgement of what has arrived on the transfer's connection now.
void AcknowledgeNow(const Transfer& transfer);

}  // namespace tarmesh::http::quirks
