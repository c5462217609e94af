// The words of a failed send: which step failed, on which address, and whether the request may have left.
#pragma once

#include <string>
#include <string_view>

namespace tarmesh::http::failure {

// "host:port", the host in brackets when it is an IPv6 address.
std::string Address(std::string_view host, std::string_view port);

// "<step> <address>: <the system's reason>", e.g. "read 127.0.0.1:8042: connection reset by peer".
std::string SystemCall(std::string_view step, std::string_view address, int errnum);

// The cause of a send that failed once connected and before the reply's head
// was complete, with what that means for the event: a request none of whose
// bytes left cannot have reached the service, one that left may have.
std::string AfterConnecting(std::string_view cause, bool request_sent);

}  // namespace tarmesh::http::failure
