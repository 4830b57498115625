// Commands whose work has not landed in this build. Each parses its own options, so
// that "-h" lists them and bad options are refused as everywhere else, then reports
// that it is not available yet. As each command lands it moves to a file of its own.
#include <chrono>

#include "cmd/kestrova/app.hpp"
#include "ui/console.hpp"

namespace kestrova::cmd {
namespace {

using std::chrono::seconds;

Result<void> parseThenPending(FlagSet& flags, const Args& args, const std::string& command) {
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  return fail(notAvailableYet(command));
}

}  // namespace

Result<void> benchmarkCommand(const Args& args) {
  FlagSet flags("benchmark");
  flags.add_string("backend", "auto", "inference backend: auto, cpu, cuda, or metal");
  flags.add_string("runtime", "", "explicit llama-server executable");
  flags.add_string("model", "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf", "GGUF model path");
  flags.add_string("dataset", "",
                   "custom JSONL benchmark dataset (default: built-in 100-case workload)");
  flags.add_string("output", "", "write the full JSON report to this path");
  flags.add_int("warmup", 3, "warmup requests before measurement");
  flags.add_int("limit", 0, "maximum measured samples; 0 uses all");
  flags.add_duration("startup-timeout", seconds(90), "llama-server startup timeout");
  flags.add_duration("request-timeout", seconds(30), "timeout per translation");
  flags.add_bool("json", false, "print the full JSON report");
  return parseThenPending(flags, args, "benchmark");
}

}  // namespace kestrova::cmd
