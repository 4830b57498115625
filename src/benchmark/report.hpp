// The benchmark report: the machine, the run's settings, the summary and every case,
// as indented JSON (to standard output or a file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/statistics.hpp"
#include "util/json.hpp"

namespace kestrova::benchmark {

struct BenchmarkSystem {
  std::string OS;
  std::string Architecture;
  std::string CPU;                // omitted from JSON when empty
  std::string LogicalProcessors;  // omitted from JSON when empty
  std::string GPU;                // omitted from JSON when empty
  std::string NVIDIADriver;       // omitted from JSON when empty
};

struct BenchmarkReport {
  std::int64_t SchemaVersion = 1;
  std::string GeneratedAt;
  std::string HelperVersion;
  std::string RuntimeVersion;
  std::string Backend;
  std::string RuntimePath;
  std::string ModelPath;
  std::string ModelSHA256;
  std::string DatasetPath;
  std::string DatasetSHA256;
  std::int64_t WarmupIterations = 0;
  std::int64_t GPUOffloadLayers = 0;
  double StartupLatencyMS = 0;
  BenchmarkSystem System;
  LatencySummary Summary;
  std::optional<std::vector<BenchmarkResult>> Results;  // null before measuring
};

void write_json(JsonWriter& out, const BenchmarkReport& report);
// The report as indented JSON with a final line end.
std::string encode_benchmark_report(const BenchmarkReport& report);
// Writes the text to the file (its folder made when missing).
Result<void> save_benchmark_report(const std::string& path, std::string_view text);

}  // namespace kestrova::benchmark
