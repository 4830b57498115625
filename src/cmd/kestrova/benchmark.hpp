// `kestrova benchmark`: how fast a llama.cpp runtime translates subtitles with a model
// on this machine. Its own llama-server, a few warm-up translations, then every case of
// a JSONL subtitle set one after another, each timed, summarised and reported.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kestrova/app.hpp"
#include "runtime/contract.hpp"
#include "util/json.hpp"

namespace kestrova::cmd {

inline constexpr std::string_view kBuiltinDatasetLabel = "builtin:mini_test_set.jsonl";

// The built-in data set (benchmark_dataset/mini_test_set.jsonl), embedded when built.
std::string_view builtinBenchmarkDataset();

struct benchmarkMessage {
  std::string Role;
  std::string Content;
};

struct benchmarkCase {
  std::string ID;
  std::vector<benchmarkMessage> Messages;
};

struct benchmarkResult {
  std::string ID;
  double LatencyMS = 0;
  std::string CurrentText;
  std::string Expected;
  std::string Translation;  // omitted from JSON when empty
  bool ExactMatch = false;
  std::string Error;  // omitted from JSON when empty; marks a failed case
};

struct latencySummary {
  std::int64_t Count = 0;
  std::int64_t Failures = 0;
  double MinMS = 0, MeanMS = 0, P50MS = 0, P90MS = 0, P95MS = 0, P99MS = 0, MaxMS = 0;
  double ThroughputPerSec = 0;
  double ExactMatchPercent = 0;
};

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

// "auto", "cpu", "cuda" or "metal" (any case, trimmed), or the benchmark's refusal.
Result<std::string> parseBenchmarkBackendMode(std::string_view text);
// The backend and server to run: an explicit one, or the first discovered.
Result<std::pair<std::string, std::string>> selectBenchmarkRuntime(const std::string& backend,
                                                                   const std::string& runtime);

struct loadedDataset {
  std::vector<benchmarkCase> cases;
  std::string label;
  std::string sha256;  // of every byte of the data set, also when `limit` stopped early
};
Result<loadedDataset> loadBenchmarkDataset(const std::string& path, std::int64_t limit);
// One case per line (1 MiB per line at most); stops after `limit` cases when above 0.
Result<std::vector<benchmarkCase>> decodeBenchmarkCases(std::string_view bytes, std::int64_t limit);
// The request of a case and its reference translation (returned also with an error).
struct benchmarkCaseRequest {
  Result<runtime::TranslateRequest> request;
  std::string expected;
};
benchmarkCaseRequest benchmarkRequest(const std::string& id,
                                      const std::vector<benchmarkMessage>& messages);

runtime::Profile benchmarkProfile(const std::string& modelPath, const std::string& backend);
// The duration cut to whole microseconds, in milliseconds.
double milliseconds(Duration d);
std::string executableVersion(const std::string& executable);
benchmarkSystem collectBenchmarkSystem();

struct benchmarkRun {
  std::string backend;
  std::string runtimePath;
  std::string modelPath;
  std::string datasetLabel;
  std::string datasetSHA256;
  std::int64_t warmup = 3;
  Duration startupTimeout = std::chrono::seconds(90);
  Duration requestTimeout = std::chrono::seconds(30);
  bool progress = false;  // the "\r  CPU benchmark 3/100" line on standard error
};
// The report as far as the run got, and the run's error, if any.
std::pair<benchmarkReport, std::optional<Error>> executeBenchmark(
    const benchmarkRun& run, const std::vector<benchmarkCase>& cases);

latencySummary summarizeBenchmark(const std::vector<benchmarkResult>& results);
// Nearest rank, no interpolation: the value at ceil(p * n) - 1, kept inside the list.
double percentile(const std::vector<double>& sorted, double p);
Result<void> writeBenchmarkReport(const std::string& outputPath, bool json,
                                  const benchmarkReport& report);

void WriteJson(JsonWriter& out, const benchmarkReport& report);

}  // namespace kestrova::cmd
