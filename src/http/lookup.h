// The look-up of a host name beyond ASCII ahead of libcurl's own, held to the send's deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarmesh::http::lookup {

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

}  // namespace tarmesh::http::lookup
