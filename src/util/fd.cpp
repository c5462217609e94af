#include "util/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tarmesh::sys {

void Fd::reset(int fd) noexcept {
  // close is not retried on EINTR: Linux has released the descriptor by then.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe, int> pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

}  // namespace tarmesh::sys
