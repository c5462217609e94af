// Fuzzes the reply head's reader and the framing rules: fed whole or one byte
// at a time, a head must give the same outcome, fields, error and bytes used.
// A head read holds only tokens as names and trimmed values free of controls
// but HTAB, within the head's limit; an error quotes a bounded part of a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "http/reply.h"
#include "http/rules.h"

namespace tarmesh {
namespace {

struct Outcome {
  std::size_t used = 0;
  bool done = false;
  std::string error;
  std::string head;  // status, version, fields and framing as text, once done
};

std::string Describe(const Result<http::Framing>& framing) {
  if (!framing.ok()) return framing.error().text();
  return std::to_string(static_cast<int>(framing->kind)) + " " + std::to_string(framing->length) +
         (framing->reusable ? " reusable" : "");
}

// Checks what the reader made of a complete head and writes it out as text.
std::string CheckHead(const http::ReplyHead& head) {
  fuzz::Check(head.status >= 100 && head.status <= 599 && (head.status >= 200 || head.status == 101),
              "status out of range", std::to_string(head.status));
  fuzz::Check(head.minor >= 0 && head.minor <= 9, "minor out of range");
  std::string out = std::to_string(head.status) + " 1." + std::to_string(head.minor) + "\n";
  std::size_t size = 0;
  for (const http::Header& header : head.headers) {
    fuzz::Check(!header.name.empty(), "empty field name");
    for (const char c : header.name)
      fuzz::Check(http::rules::IsTokenChar(static_cast<unsigned char>(c)), "bad name", header.name);
    fuzz::Check(http::rules::IsFieldValue(header.value), "bad value", header.value);
    if (!header.value.empty()) {
      for (const char end : {header.value.front(), header.value.back()}) {
        fuzz::Check(end != ' ' && end != '\t', "value not trimmed", header.value);
      }
    }
    size += header.name.size() + header.value.size();
    out += header.name + ": " + header.value + "\n";
  }
  fuzz::Check(size <= http::kMaxReplyHead, "fields beyond the head's limit");
  out += Describe(http::FramingOf("POST", head)) + "\n" + Describe(http::FramingOf("HEAD", head)) + "\n";
  return out + (http::KeepsAlive(head) ? "keep" : "close");
}

Outcome Read(std::string_view input, std::size_t piece) {
  http::HeadReader reader;
  Outcome outcome;
  outcome.used =
      fuzz::FeedInPieces(input, piece, [&reader](std::string_view bytes) { return reader.Feed(bytes); });
  fuzz::Check(reader.started() == !input.empty(), "started() is wrong");
  fuzz::CheckEnd(reader.done(), reader.failed(), reader.error());
  outcome.done = reader.done();
  outcome.error = reader.error();
  if (outcome.done) outcome.head = CheckHead(reader.head());
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const Outcome whole = Read(input, input.size() + 1);
  const Outcome bytes = Read(input, 1);
  fuzz::CheckLineReading(input, whole, bytes);
  if (whole.head != bytes.head) fuzz::Die("head depends on pieces", input);
  return 0;
}

}  // namespace tarmesh
