// The benchmark's data set lines, from a file the user names.
#include <cstdint>
#include <string_view>

#include "benchmark/dataset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cases = kestrova::benchmark::decodeBenchmarkCases(
      std::string_view(reinterpret_cast<const char*>(data), size), 0);
  if (cases) {
    for (const auto& c : *cases) {
      (void)kestrova::benchmark::benchmarkRequest(c.ID, c.Messages);
    }
  }
  return 0;
}
