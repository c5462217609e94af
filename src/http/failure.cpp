#include "http/failure.h"

#include "util/sys.h"

namespace tarmesh::http::failure {

std::string Address(std::string_view host, std::string_view port) {
  std::string text;
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (ipv6) text += '[';
  text += host;
  if (ipv6) text += ']';
  text += ':';
  text += port;
  return text;
}

std::string SystemCall(std::string_view step, std::string_view address, int errnum) {
  std::string text(step);
  text += ' ';
  text += address;
  text += ": ";
  text += sys::ErrorText(errnum);
  return text;
}

std::string AfterConnecting(std::string_view cause, bool request_sent) {
  std::string text(cause);
  text += request_sent ? "; the request was sent, so the service may have created the event"
                       : "; nothing was sent";
  return text;
}

}  // namespace tarmesh::http::failure
