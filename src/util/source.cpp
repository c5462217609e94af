/*
 * Implements both sources so that a read may return less than asked, which obliges callers to read
 * on until the count is 0.
 */
#include "util/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/sys.h"

namespace tarmesh::io {

Result<std::size_t> FdSource::Read(char* buffer, std::size_t capacity) {
  const ssize_t n = sys::ReadSome(fd_, buffer, capacity);
  if (n < 0) return Error("read " + name_ + ": " + sys::ErrorText(errno));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> StringSource::Read(char* buffer, std::size_t capacity) {
  // Once the data is used up this is 0, which signals the end.
  const std::size_t n = std::min({capacity, chunk_, data_.size()});
  std::memcpy(buffer, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

}  // namespace tarmesh::io
