// Fuzzes the command-line parser with the program's own options: any argument
// list (NUL separates the arguments) parses to an outcome without crashing,
// and a bad command line always has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/config.h"
#include "flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  config::Config config;
  bool version = false;
  flag::FlagSet flags("fuzz");
  config::RegisterFlags(flags, config, &version);
  const flag::ParseResult result = flags.Parse(args);
  if (result.outcome == flag::Outcome::Bad && result.message.empty()) std::abort();
  for (const flag::ValueOrigin& origin : result.values) {
    if (origin.arg >= args.size() || origin.offset > args[origin.arg].size()) std::abort();
  }
  (void)flags.Usage();
  return 0;
}
