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

struct benchmarkSystem {
  std::string OS;
  std::string Architecture;
  std::string CPU;                // omitted from JSON when empty
  std::string LogicalProcessors;  // omitted from JSON when empty
  std::string GPU;                // omitted from JSON when empty
  std::string NVIDIADriver;       // omitted from JSON when empty
};

struct benchmarkReport {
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
  benchmarkSystem System;
  latencySummary Summary;
  std::optional<std::vector<benchmarkResult>> Results;  // null before measuring
};

void WriteJson(JsonWriter& out, const benchmarkReport& report);
// The report as indented JSON with a final line end.
std::string EncodeBenchmarkReport(const benchmarkReport& report);
// Writes the text to the file (its folder made when missing).
Result<void> SaveBenchmarkReport(const std::string& path, std::string_view text);

}  // namespace kestrova::benchmark
