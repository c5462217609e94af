// Owned file descriptors: one movable owner that closes its descriptor, and a pipe maker.
#pragma once

#include <utility>

#include "util/error.h"

namespace tarmesh::sys {

// Owns one descriptor (or none, -1) and closes it when it goes out of scope.
// Moving hands the descriptor over and leaves the source empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor held so far and takes `fd` (-1 for none).
  void reset(int fd = -1) noexcept;

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  Fd read;
  Fd write;
};

// Opens a pipe whose ends close on exec. Fails with the system's errno value
// (errno is left set too), so callers can word the error as their own.
Result<Pipe, int> pipe();

}  // namespace tarmesh::sys
