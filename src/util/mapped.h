// Read-only mappings of regular files, so their bytes can be used where they lie.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace tarmesh::io {

// The bytes of a regular file from its descriptor's offset to its end, mapped.
// Should the file shrink while it is mapped, the bytes that vanish read as
// zeros instead of killing the process with SIGBUS, and lost_bytes() tells.
class MappedFile {
 public:
  // A mapping of `fd`, or null (no error: read it the ordinary way) when it is
  // not a regular file, holds nothing after the offset, or cannot be mapped.
  static std::shared_ptr<MappedFile> Map(int fd);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {start_ + skip_, length_ - skip_}; }
  // Whether part of the file vanished while it was mapped.
  bool lost_bytes() const;
  // Unmaps the pages read so far from the process (they no longer count as its
  // memory); reading them again maps them again from the file.
  void Release() const;

 private:
  MappedFile(char* start, std::size_t length, std::size_t skip, int slot)
      : start_(start), length_(length), skip_(skip), slot_(slot) {}

  char* start_;         // page-aligned start of the mapping
  std::size_t length_;  // mapped bytes
  std::size_t skip_;    // bytes before the descriptor's offset
  int slot_;            // where the SIGBUS handler finds this mapping
};

}  // namespace tarmesh::io
