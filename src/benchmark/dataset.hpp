// The benchmark's subtitle set: JSONL, one case per line ({"id", "messages": [{"role":
// "user", "content": "CTX:\n...\n\nCUR:\n..."}, {"role": "assistant", "content":
// reference}]}), from a file or the built-in set, and the translate request of a case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/contract.hpp"

namespace kestrova::benchmark {

inline constexpr std::string_view kBuiltinDatasetLabel = "builtin:mini_test_set.jsonl";

// The built-in data set (benchmark_dataset/mini_test_set.jsonl), embedded when built.
std::string_view builtin_benchmark_dataset();

struct BenchmarkMessage {
  std::string Role;
  std::string Content;
};

struct BenchmarkCase {
  std::string ID;
  std::vector<BenchmarkMessage> Messages;
};

struct LoadedDataset {
  std::vector<BenchmarkCase> cases;
  std::string label;
  std::string sha256;  // of every byte of the data set, also when `limit` stopped early
};
// The file's cases, or the built-in set's when `path` is blank.
Result<LoadedDataset> loadBenchmarkDataset(const std::string& path, std::int64_t limit);
// One case per line (1 MiB per line at most); stops after `limit` cases when above 0.
Result<std::vector<BenchmarkCase>> decodeBenchmarkCases(std::string_view bytes, std::int64_t limit);

// The request of a case and its reference translation (returned also with an error).
struct BenchmarkCaseRequest {
  Result<runtime::TranslateRequest> request;
  std::string expected;
};
BenchmarkCaseRequest benchmarkRequest(const std::string& id,
                                      const std::vector<BenchmarkMessage>& messages);

}  // namespace kestrova::benchmark
