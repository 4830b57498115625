// The statistics of a benchmark run: latencies of the cases that succeeded (failures
// counted apart), nearest-rank percentiles, throughput and exact matches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/context.hpp"

namespace kestrova::benchmark {

struct BenchmarkResult {
  std::string ID;
  double LatencyMS = 0;
  std::string CurrentText;
  std::string Expected;
  std::string Translation;  // omitted from JSON when empty
  bool ExactMatch = false;
  std::string Error;  // omitted from JSON when empty; marks a failed case
};

struct LatencySummary {
  std::int64_t Count = 0;
  std::int64_t Failures = 0;
  double MinMS = 0, MeanMS = 0, P50MS = 0, P90MS = 0, P95MS = 0, P99MS = 0, MaxMS = 0;
  double ThroughputPerSec = 0;
  double ExactMatchPercent = 0;
};

LatencySummary summarizeBenchmark(const std::vector<BenchmarkResult>& results);
// Nearest rank, no interpolation: the value at ceil(p * n) - 1, kept inside the list.
double percentile(const std::vector<double>& sorted, double p);
// The duration cut to whole microseconds, in milliseconds.
double milliseconds(Duration d);

}  // namespace kestrova::benchmark
