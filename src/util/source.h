// Pull-style byte sources: a descriptor, a string, or anything that can be read in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarmesh::io {

// Where a reader's bytes come from. Readers call Read only when they need more
// bytes, so a source on a pipe never blocks for input nobody asked for.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `capacity` (> 0) bytes into `buffer`: the count, 0 at the end of
  // the input, or the read error (its text is shown as it is).
  virtual Result<std::size_t> Read(char* buffer, std::size_t capacity) = 0;
};

// Reads a descriptor; a failed read is "read <name>: <reason>".
class FdSource final : public Source {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override;

 private:
  int fd_;
  std::string name_;
};

// Reads from memory, at most `chunk` bytes per Read (tests use it to cut input
// at every possible place).
class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view data, std::size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override;

 private:
  std::string_view data_;
  std::size_t chunk_;
};

}  // namespace tarmesh::io
