// Helpers shared by the libFuzzer targets: the input as text, argument lists,
// and stopping with a message when a property fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tarmesh::fuzz {

// The fuzzer's bytes as text (they need not be UTF-8 or free of NULs).
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at each NUL into a list of command-line arguments (without
// the program name): "a\0b" gives {"a", "b"}, and no input one empty argument.
inline std::vector<std::string> Arguments(std::string_view input) {
  std::vector<std::string> args(1);
  for (const char c : input) {
    if (c == '\0') {
      args.emplace_back();
    } else {
      args.back().push_back(c);
    }
  }
  return args;
}

// Reports a broken property with what was being checked and the offending
// detail, then aborts so that libFuzzer saves the input.
[[noreturn]] inline void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Dies with `what` and `detail` unless `condition` holds.
inline void Check(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) Die(what, detail);
}

// Feeds `input` to `feed(std::string_view)`, which returns the bytes it used,
// in pieces of `piece` bytes; checks that no call uses more than it was given
// and returns the bytes used in all.
template <class Feed>
std::size_t FeedInPieces(std::string_view input, std::size_t piece, Feed&& feed) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t taken = feed(input.substr(at, piece));
    Check(taken <= piece, "used more than fed");
    used += taken;
  }
  return used;
}

// Checks the end state of a reader: never both done and failed, and failed
// exactly when it has a cause.
inline void CheckEnd(bool done, bool failed, std::string_view error) {
  Check(!(done && failed), "both done and failed");
  Check(failed == !error.empty(), "failed without a cause");
}

// The properties every reader of framing lines holds, fed the input whole and
// byte by byte (`whole` and `bytes`: outcomes with `used`, `done` and
// `error`): it uses no more than the input, is done only at a line end, keeps
// its error short (a quoted line is cut to 64 bytes: 384 characters at most,
// DEL being \u007f, and the words around it fewer than 100), and the pieces
// change nothing of that.
template <class Outcome>
void CheckLineReading(std::string_view input, const Outcome& whole, const Outcome& bytes) {
  Check(whole.used <= input.size(), "used more than input", input);
  Check(!whole.done || input[whole.used - 1] == '\n', "done before a line end", input);
  Check(whole.error.size() <= 484, "error too long", whole.error);
  Check(whole.done == bytes.done && whole.error == bytes.error, "outcome depends on pieces", input);
  Check(whole.used == bytes.used, "bytes used depend on pieces", input);
}

}  // namespace tarmesh::fuzz
