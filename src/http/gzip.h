// Decompresses a gzip body while it is read: every member of the stream, in order (RFC 1952).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "util/error.h"
#include "util/source.h"

namespace tarmesh::http {

// Reads `compressed` and hands out the decompressed bytes. A stream of several
// members decodes as their concatenation; an empty stream is an empty body. A
// stream that ends inside a member fails with "truncated gzip body", one that
// is not gzip with "corrupt gzip body: <zlib's reason>"; a failed read of
// `compressed` comes through unchanged. Errors stick. Memory stays at one
// input buffer and zlib's window, whatever the inflation ratio.
class GunzipSource final : public io::Source {
 public:
  explicit GunzipSource(io::Source& compressed);
  ~GunzipSource() override;
  GunzipSource(const GunzipSource&) = delete;
  GunzipSource& operator=(const GunzipSource&) = delete;

  Result<std::size_t> Read(char* buffer, std::size_t capacity) override;

 private:
  struct State;
  io::Source& compressed_;
  std::unique_ptr<State> state_;
};

}  // namespace tarmesh::http
