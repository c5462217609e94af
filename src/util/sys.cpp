#include "util/sys.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "util/ascii.h"

namespace tarmesh::sys {

ssize_t ReadSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteAll(int fd, std::string_view data) {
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

std::string ErrorText(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  return LowerFirstLetter(::strerror_r(errnum, buffer, sizeof buffer));
}

std::string LowerFirstLetter(std::string text) {
  // Only a capital followed by a small letter starts a word: "RPC struct is bad"
  // keeps its abbreviation.
  const bool word = text.size() > 1 && text[1] >= 'a' && text[1] <= 'z';
  if (word) text[0] = ascii::ToLower(text[0]);
  return text;
}

}  // namespace tarmesh::sys
