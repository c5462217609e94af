// Plain-worded causes of failed transfers, built from libcurl's result and what the client saw.
#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>

namespace tarmesh::http::failure {

// Where the transfer was when it failed: the two time-out notes differ.
enum class Phase { AwaitingHeaders, ReadingBody };

// What is known about a failed transfer.
struct Facts {
  CURLcode code = CURLE_OK;
  Phase phase = Phase::AwaitingHeaders;
  int os_errno = 0;         // the system error of the last socket call, 0 when none
  std::string_view detail;  // libcurl's error buffer, possibly empty
  std::string_view host;    // the hop's host name, without brackets or port
  std::string_view port;    // the hop's port, explicit or the scheme's default
};

// The cause text of a failed transfer, e.g. "connect 127.0.0.1:1: connection
// refused" or "deadline exceeded (client time limit exceeded while awaiting headers)".
std::string Describe(const Facts& facts);

}  // namespace tarmesh::http::failure
