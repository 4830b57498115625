// The benchmark's data set lines, from a file the user names.
#include <cstdint>
#include <string_view>

#include "cmd/kestrova/benchmark.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cases = kestrova::cmd::decodeBenchmarkCases(
      std::string_view(reinterpret_cast<const char*>(data), size), 0);
  if (cases) {
    for (const auto& c : *cases) {
      (void)kestrova::cmd::benchmarkRequest(c.ID, c.Messages);
    }
  }
  return 0;
}
