#include "http/exchange.h"

#include <algorithm>
#include <cstring>

#include "http/failure.h"

namespace tarmesh::http {
namespace {

// What one read takes from the connection: a reply's head and a small body
// come in at once, and a large body in pieces of this size.
constexpr std::size_t kBufferSize = std::size_t{16} << 10;
// A large produced body goes out in writes of this size (device 20,
// bench/RESULTS.md; -DTM_DEVICES_OFF=20 writes it in pieces of kBufferSize).
#if defined(TM_DEVICE_OFF_20)
constexpr std::size_t kWriteSize = kBufferSize;
#else
constexpr std::size_t kWriteSize = std::size_t{256} << 10;
#endif
// The most body bytes taken in passing from a reply nobody reads, so that its
// connection can serve the next request; beyond it the connection is closed.
constexpr std::size_t kDiscardLimit = std::size_t{64} << 10;

constexpr std::string_view kNoReply = "server closed the connection without replying";
constexpr std::string_view kTruncated = "unexpected EOF";

// The cause of a failed read of the body.
std::string body_cause(const IoFault& fault) {
  return fault.timed_out ? std::string(kBodyTimeout) : fault.text;
}

}  // namespace

Exchange::Exchange(std::unique_ptr<Connection> connection, bool reused)
    : connection_(std::move(connection)),
      reused_(reused),
      sent_before_(connection_->bytes_sent()),
      buffer_(new char[kBufferSize]) {}

Result<void, Exchange::SendFault> Exchange::SendRequest(const std::string& head, std::string_view body,
                                                        BodyProducer* producer, Clock::time_point deadline) {
  const auto fail = [this](const std::string& cause) {
    return SendFault{.cause = failure::AfterConnecting(cause, sent()), .may_resend = reused_ && !sent()};
  };
  const auto write = [&](std::string_view data) -> Result<void, SendFault> {
    auto written = connection_->Write(data, deadline);
    if (written) return {};
    const IoFault& fault = written.error();
    if (fault.handshake) return SendFault{.cause = fault.text, .may_resend = false};
    return fail(fault.timed_out ? std::string(kHeadersTimeout) : fault.text);
  };
  if (auto done = write(head); !done) return done;
  if (producer == nullptr) return body.empty() ? Result<void, SendFault>{} : write(body);

  // A produced body goes out in large writes.
  producer->Rewind();
  const std::uint64_t size = producer->size();
  std::string out;
  std::uint64_t produced = 0;
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteSize, size - produced));
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
      const std::size_t count = producer->Produce(out.data() + got, want - got);
      if (count == 0) break;
      got += count;
    }
    out.resize(got);
    produced += got;
    if (!out.empty()) {
      if (auto done = write(out); !done) return done;
    }
    if (produced == size) return {};
    // A body shorter than it said never goes out as if it were whole.
    if (got < want) {
      return fail("request body ended after " + std::to_string(produced) + " of its " + std::to_string(size) +
                  " bytes");
    }
  }
}

Status Exchange::ReadHead(std::string_view method, Clock::time_point deadline) {
  while (!reader_.done()) {
    if (buffered() == 0) {
      auto got = Refill(deadline);
      if (!got) {
        const IoFault& fault = got.error();
        if (fault.handshake) return Error(fault.text);
        return Error(
            failure::AfterConnecting(fault.timed_out ? std::string(kHeadersTimeout) : fault.text, sent()));
      }
      if (*got == 0) return Error(failure::AfterConnecting(kNoReply, sent()));
    }
    begin_ += reader_.Feed(std::string_view(buffer_.get() + begin_, buffered()));
    if (reader_.failed()) return Error(failure::AfterConnecting(reader_.error(), sent()));
  }
  auto framing = FramingOf(method, reader_.head());
  if (!framing) return Error(failure::AfterConnecting(framing.error().text(), sent()));
  framing_ = *framing;
  left_ = framing_.length;
  body_done_ = framing_.kind == Framing::Kind::None || (framing_.kind == Framing::Kind::Length && left_ == 0);
  return {};
}

Result<std::size_t, IoFault> Exchange::Refill(Clock::time_point deadline) {
  auto got = connection_->Read(buffer_.get(), kBufferSize, deadline);
  if (got) {
    begin_ = 0;
    end_ = *got;
  }
  return got;
}

Result<std::size_t> Exchange::Fail(std::string cause) {
  error_ = std::move(cause);
  return Error(error_);
}

Result<std::size_t> Exchange::ReadBody(char* buffer, std::size_t capacity, Clock::time_point deadline) {
  if (!error_.empty()) return Error(error_);
  if (body_done_ || capacity == 0) return std::size_t{0};
  switch (framing_.kind) {
    case Framing::Kind::None:
      return std::size_t{0};
    case Framing::Kind::Length:
    case Framing::Kind::UntilClose: {
      const bool length = framing_.kind == Framing::Kind::Length;
      const std::size_t want =
          length ? static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)) : capacity;
      std::size_t count = 0;
      if (buffered() > 0) {
        count = std::min(want, buffered());
        std::memcpy(buffer, buffer_.get() + begin_, count);
        begin_ += count;
      } else {
        // Straight into the caller's buffer: a large body is not copied twice.
        auto got = connection_->Read(buffer, want, deadline);
        if (!got) return Fail(body_cause(got.error()));
        count = *got;
        if (count == 0) {
          if (length) return Fail(std::string(kTruncated));
          body_done_ = true;
          return std::size_t{0};
        }
      }
      if (length) {
        left_ -= count;
        body_done_ = left_ == 0;
      }
      return count;
    }
    case Framing::Kind::Chunked:
      for (;;) {
        if (buffered() == 0) {
          auto got = Refill(deadline);
          if (!got) return Fail(body_cause(got.error()));
          if (*got == 0) return Fail(std::string(kTruncated));
        }
        // Chunk data is never longer than the bytes it comes in, so no more
        // than `capacity` of them hand out no more than fits.
        std::size_t count = 0;
        const std::string_view bytes(buffer_.get() + begin_, std::min(buffered(), capacity));
        begin_ += dechunker_.Feed(bytes, [&](std::string_view data) {
          std::memcpy(buffer + count, data.data(), data.size());
          count += data.size();
        });
        if (dechunker_.failed()) return Fail(dechunker_.error());
        if (dechunker_.done()) body_done_ = true;
        if (count > 0 || body_done_) return count;
      }
  }
  return std::size_t{0};
}

bool Exchange::DiscardBody() {
  std::size_t taken = 0;
  while (!body_done_ && error_.empty()) {
    if (framing_.kind == Framing::Kind::UntilClose) return false;
    if (buffered() == 0) {
      if (taken >= kDiscardLimit) return false;
      // Only what is there already: nobody waits for this body.
      auto got = Refill(Clock::now());
      if (!got || *got == 0) return false;
      taken += *got;
    }
    if (framing_.kind == Framing::Kind::Length) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffered()));
      begin_ += count;
      left_ -= count;
      body_done_ = left_ == 0;
    } else {
      begin_ +=
          dechunker_.Feed(std::string_view(buffer_.get() + begin_, buffered()), [](std::string_view) {});
      if (dechunker_.failed()) return false;
      body_done_ = dechunker_.done();
    }
  }
  return body_done_;
}

std::unique_ptr<Connection> Exchange::Release() {
  // Kept only when the reply was framed, read to its end, allowed another
  // request, and not one byte more has come: a byte nobody asked for (a stray
  // reply, a 408, a close) means the server no longer expects one.
  if (!body_done_ || !error_.empty() || !framing_.reusable || !KeepsAlive(reader_.head()) ||
      buffered() != 0 || !connection_->Idle()) {
    return nullptr;
  }
  return std::move(connection_);
}

}  // namespace tarmesh::http
