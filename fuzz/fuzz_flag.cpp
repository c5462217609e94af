// Fuzzes the command-line parser with the program's own options: any argument
// list (NUL separates the arguments) parses to an outcome without crashing,
// and a bad command line always has a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/config/config.h"
#include "flag/flag.h"
#include "fuzz_common.h"

namespace tarmesh {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = fuzz::Arguments(fuzz::Text(data, size));
  config::Config config;
  bool version = false;
  flag::FlagSet flags("fuzz");
  config::RegisterFlags(flags, config, &version);
  const flag::ParseResult result = flags.Parse(args);
  fuzz::Check(result.outcome != flag::Outcome::Bad || !result.message.empty(),
              "a bad command line without a message");
  for (const flag::ValueOrigin& origin : result.values) {
    fuzz::Check(origin.arg < args.size() && origin.offset <= args[origin.arg].size(),
                "a value's origin lies outside the arguments", origin.name);
  }
  (void)flags.Usage();
  return 0;
}

}  // namespace tarmesh
