#include "util/sys.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace sys {

ssize_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
  // Descriptions that start with an abbreviation ("RPC struct is bad") keep it.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace sys
