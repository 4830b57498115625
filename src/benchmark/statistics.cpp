#include "benchmark/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::benchmark {

double milliseconds(Duration d) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(micros) / 1000.0;
}

double percentile(const std::vector<double>& sorted, double p) {
  const auto n = static_cast<std::int64_t>(sorted.size());
  auto index = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(n))) - 1;
  index = std::clamp<std::int64_t>(index, 0, n - 1);
  return sorted[static_cast<std::size_t>(index)];
}

LatencySummary summarizeBenchmark(const std::vector<BenchmarkResult>& results) {
  LatencySummary summary;
  std::vector<double> latencies;
  std::int64_t exact = 0;
  for (const BenchmarkResult& result : results) {
    if (!result.Error.empty()) {
      ++summary.Failures;
      continue;
    }
    latencies.push_back(result.LatencyMS);
    if (result.ExactMatch) {
      ++exact;
    }
  }
  summary.Count = static_cast<std::int64_t>(latencies.size());
  if (latencies.empty()) {
    return summary;
  }
  std::sort(latencies.begin(), latencies.end());
  summary.MinMS = latencies.front();
  summary.MaxMS = latencies.back();
  double sum = 0;
  for (double latency : latencies) {
    sum += latency;
  }
  summary.MeanMS = sum / static_cast<double>(summary.Count);
  summary.P50MS = percentile(latencies, 0.5);
  summary.P90MS = percentile(latencies, 0.9);
  summary.P95MS = percentile(latencies, 0.95);
  summary.P99MS = percentile(latencies, 0.99);
  summary.ThroughputPerSec = summary.MeanMS > 0 ? 1000 / summary.MeanMS : 0;
  summary.ExactMatchPercent = static_cast<double>(exact) / static_cast<double>(summary.Count) * 100;
  return summary;
}

}  // namespace kestrova::benchmark
