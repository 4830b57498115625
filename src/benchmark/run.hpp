// A benchmark run: its own llama-server (runtime::start_owned_server), a few warm-up
// translations, then every case one after another, each timed, into a report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "benchmark/dataset.hpp"
#include "benchmark/report.hpp"
#include "runtime/contract.hpp"
#include "runtime/remote.hpp"

namespace kestrova::benchmark {

// "auto", "cpu", "cuda" or "metal" (any case, trimmed), or the benchmark's refusal.
Result<std::string> parseBenchmarkBackendMode(std::string_view text);
// The backend and server to run: an explicit one, or the first discovered.
Result<std::pair<std::string, std::string>> selectBenchmarkRuntime(const std::string& backend,
                                                                   const std::string& runtime);

runtime::Profile benchmarkProfile(const std::string& model_path, const std::string& backend);
std::string executableVersion(const std::string& executable);
BenchmarkSystem collectBenchmarkSystem();

struct BenchmarkRun {
  std::string backend;
  std::string runtimePath;
  std::string modelPath;
  std::string dataset_label;
  std::string dataset_sha256;
  std::int64_t warmup = 3;
  Duration startup_timeout = std::chrono::seconds(90);
  Duration request_timeout = std::chrono::seconds(30);
  // A server the user runs, measured instead of a llama-server started for the run
  // (backend, runtime and model paths are then only labels), with its prompt format.
  std::optional<runtime::RemoteBackend> remote;
  runtime::PromptFormat prompt = runtime::PromptFormat::subtitle_v1;
  // Told after each measured case (done, total); optional.
  std::function<void(std::size_t done, std::size_t total)> progress;
};
// The report as far as the run got, and the run's error, if any.
std::pair<BenchmarkReport, std::optional<Error>> executeBenchmark(
    const BenchmarkRun& run, const std::vector<BenchmarkCase>& cases);

}  // namespace kestrova::benchmark
