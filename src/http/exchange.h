// One request and its reply on a connection: the request written, the reply's head read, its body framed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/connection.h"
#include "http/deadline.h"
#include "http/http.h"
#include "http/reply.h"
#include "util/error.h"

namespace tarmesh::http {

class Exchange {
 public:
  // Takes `connection`; `reused` when it carried an earlier request.
  Exchange(std::unique_ptr<Connection> connection, bool reused);

  // Why a request could not be sent, and whether it may go out again on a new
  // connection: only when the connection was a kept one and not one of its
  // bytes was handed to the kernel.
  struct SendFault {
    std::string cause;
    bool may_resend = false;
  };

  // Writes `head` and then the body: `body` or, when set, what `producer` makes
  // of its size in bytes (rewound first), in large writes.
  Result<void, SendFault> SendRequest(const std::string& head, std::string_view body, BodyProducer* producer,
                                      Clock::time_point deadline);

  // Reads the final reply's head and settles how its body is framed. Fails
  // with the cause, which says whether the request may have reached the service.
  Status ReadHead(std::string_view method, Clock::time_point deadline);
  ReplyHead& head() { return reader_.head(); }

  // Reads the next bytes of the body (its framing taken off); 0 at its end.
  // Fails with "unexpected EOF", kBodyTimeout, "read <address>: <reason>" or
  // the chunked framing's error; a failure sticks.
  Result<std::size_t> ReadBody(char* buffer, std::size_t capacity, Clock::time_point deadline);

  // Takes the body bytes that have arrived, without waiting for more: true when
  // the whole body was among them (a body nobody reads leaves its connection
  // for the next request only then).
  bool DiscardBody();

  // The connection, when the reply has been read to its end and it may carry
  // another request; nothing otherwise (it is closed with the exchange).
  std::unique_ptr<Connection> Release();

 private:
  bool sent() const { return connection_->bytes_sent() > sent_before_; }
  std::size_t buffered() const { return end_ - begin_; }
  // Reads what has arrived into the buffer, which is empty: the bytes read, 0
  // once the server has closed its side.
  Result<std::size_t, IoFault> Refill(Clock::time_point deadline);
  Result<std::size_t> Fail(std::string cause);

  std::unique_ptr<Connection> connection_;
  bool reused_;
  std::uint64_t sent_before_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  HeadReader reader_;
  Framing framing_;
  std::uint64_t left_ = 0;  // of a Length body
  Dechunker dechunker_;
  bool body_done_ = false;
  std::string error_;  // a body read's failure, once it failed
};

}  // namespace tarmesh::http
