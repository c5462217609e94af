// The send's one deadline: its clock, the texts of its expiry, and waits cut to it.
#pragma once

#include <chrono>
#include <climits>
#include <string_view>

namespace tarmesh::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kHeadersTimeout =
    "deadline exceeded (client time limit exceeded while awaiting headers)";
inline constexpr std::string_view kBodyTimeout =
    "deadline exceeded (client time limit or cancellation while reading body)";

// Milliseconds left until `deadline` as poll() takes them: rounded up, 0 once it has passed.
inline int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace tarmesh::http
