#include "http/gzip.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "http/libraries.h"

namespace tarmesh::http {
namespace {

constexpr std::size_t kInputSize = std::size_t{32} << 10;
constexpr int kGzipOnly = 16 + MAX_WBITS;  // a gzip header and trailer, never zlib or raw deflate

}  // namespace

struct GunzipSource::State {
  const ZlibApi* zlib = nullptr;
  z_stream stream{};
  bool initialised = false;
  std::vector<unsigned char> input;
  bool at_boundary = true;  // no byte of the current member consumed yet
  bool finished = false;
  std::optional<Error> failure;

  Error Fail(Error error) {
    failure = error;
    return error;
  }
};

GunzipSource::GunzipSource(io::Source& compressed)
    : compressed_(compressed), state_(std::make_unique<State>()) {}

GunzipSource::~GunzipSource() {
  if (state_->initialised) state_->zlib->inflateEnd(&state_->stream);
}

Result<std::size_t> GunzipSource::Read(char* buffer, std::size_t capacity) {
  State& s = *state_;
  if (s.failure) return *s.failure;
  if (s.finished || capacity == 0) return std::size_t{0};
  if (!s.initialised) {
    auto zlib = LoadZlib();
    if (!zlib) return s.Fail(std::move(zlib).error());
    s.zlib = *zlib;
    if (s.zlib->inflateInit2_(&s.stream, kGzipOnly, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) !=
        Z_OK) {
      return s.Fail(Error("corrupt gzip body: cannot start the decoder"));
    }
    s.initialised = true;
    s.input.resize(kInputSize);
  }
  s.stream.next_out = reinterpret_cast<Bytef*>(buffer);
  const std::size_t room = std::min<std::size_t>(capacity, UINT_MAX);
  s.stream.avail_out = static_cast<uInt>(room);
  for (;;) {
    if (s.stream.avail_in == 0) {
      auto got = compressed_.Read(reinterpret_cast<char*>(s.input.data()), s.input.size());
      if (!got) return s.Fail(std::move(got).error());
      if (*got == 0) {
        if (!s.at_boundary) return s.Fail(Error("truncated gzip body"));
        s.finished = true;
        return std::size_t{0};
      }
      s.stream.next_in = s.input.data();
      s.stream.avail_in = static_cast<uInt>(*got);
    }
    const uInt before_in = s.stream.avail_in;
    const int code = s.zlib->inflate(&s.stream, Z_NO_FLUSH);
    if (s.stream.avail_in != before_in) s.at_boundary = false;
    const std::size_t produced = room - s.stream.avail_out;
    if (code == Z_STREAM_END) {
      // The member is complete; what follows, if anything, is the next member.
      s.zlib->inflateReset(&s.stream);
      s.at_boundary = true;
    } else if (code != Z_OK && code != Z_BUF_ERROR) {
      const char* reason = s.stream.msg != nullptr ? s.stream.msg : "invalid compressed data";
      Error error = s.Fail(Error(std::string("corrupt gzip body: ") + reason));
      // What was decoded before the fault is handed out first; the next read fails.
      if (produced > 0) return produced;
      return error;
    }
    if (produced > 0) return produced;
  }
}

}  // namespace tarmesh::http
