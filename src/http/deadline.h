// The send's deadline: its clock, the texts of a send that runs out of time, and waits measured against it.
#pragma once

#include <chrono>
#include <limits>
#include <string_view>

namespace tarmesh::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kHeadersTimeout =
    "deadline exceeded (client time limit exceeded while awaiting headers)";
inline constexpr std::string_view kBodyTimeout =
    "deadline exceeded (client time limit or cancellation while reading body)";

// Milliseconds left until `deadline` as poll() takes them: rounded up, 0 once it has passed.
// Rounding up means a poll that times out wakes with the deadline behind it, not a
// fraction of a millisecond before, so the caller never polls once more for nothing.
inline int PollTimeout(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  constexpr auto kLongest = std::numeric_limits<int>::max();
  return left >= kLongest ? kLongest : static_cast<int>(left);
}

}  // namespace tarmesh::http
