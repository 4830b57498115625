#include "benchmark/run.hpp"

#include "config/version.hpp"
#include "model/catalog.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/assembly.hpp"
#include "runtime/backend.hpp"
#include "ui/console.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::benchmark {

using namespace std::chrono_literals;

Result<std::string> parseBenchmarkBackendMode(std::string_view text) {
  if (ascii_lower(trim_space(text)) == "metal") {
    return std::string("metal");
  }
  auto mode = runtime::ParseBackendMode(text);
  if (!mode) {
    return fail("unsupported benchmark backend " + quote(text) + "; use auto, cpu, cuda, or metal");
  }
  return std::string(runtime::to_string(*mode));
}

Result<std::pair<std::string, std::string>> selectBenchmarkRuntime(const std::string& backend,
                                                                   const std::string& runtime) {
  if (backend == "metal") {
    return fail("Metal benchmark backend is supported on macOS only");
  }
  if (!trim_space(runtime).empty()) {
    if (backend == "auto") {
      return fail("--runtime requires an explicit --backend cpu, cuda, or metal");
    }
    auto absolute = absolute_path(trim_space(runtime));
    if (!absolute) {
      return fail(absolute.error());
    }
    return std::make_pair(backend, *absolute);
  }
  auto mode = runtime::ParseBackendMode(backend);
  if (!mode) {
    return fail(mode.error());
  }
  auto candidates = runtime::DiscoverRuntimeCandidates(*mode);
  if (!candidates) {
    return fail(candidates.error());
  }
  return std::make_pair(std::string(runtime::to_string(candidates->front().Backend)),
                        candidates->front().Path);
}

runtime::Profile benchmarkProfile(const std::string& model_path, const std::string& backend) {
  runtime::Profile profile = runtime::DefaultProfile();
  profile.CacheReuse = std::nullopt;
  profile.ModelPath = model_path;
  if (backend == "cpu") {
    profile.GPULayers = 0;
  }
  return profile;
}

std::string executableVersion(const std::string& executable) {
  return runtime::probe_runtime(Context::background(), executable).value_or("unknown");
}

BenchmarkSystem collectBenchmarkSystem() {
  platform::MachineFacts facts = platform::platformMachineFacts();
  BenchmarkSystem system{facts.os, facts.architecture, facts.cpu, facts.logicalProcessors, "", ""};
  auto tool = platform::platformLookPath(facts.gpu_query_tool);
  if (!tool) {
    return system;
  }
  // nvidia-smi can hang on a driver in trouble: the report goes on without it.
  Context limited = Context::background().with_timeout(std::chrono::seconds(10));
  platform::ProgramRun run = platform::run_program(
      *tool, {"--query-gpu=name,driver_version", "--format=csv,noheader"}, limited, false);
  limited.cancel();
  if (!run.exit) {
    return system;
  }
  std::string_view output = trim_space(run.output);
  std::size_t comma = output.find(',');
  system.GPU = std::string(trim_space(output.substr(0, comma)));
  if (comma != std::string_view::npos) {
    system.NVIDIADriver = std::string(trim_space(output.substr(comma + 1)));
  }
  return system;
}

// One function on purpose: each step fills the report, which is returned with what
// was measured so far whichever step fails.
std::pair<BenchmarkReport, std::optional<Error>> executeBenchmark(
    const BenchmarkRun& run, const std::vector<BenchmarkCase>& cases) {
  BenchmarkReport report;
  report.GeneratedAt = platform::platformLocalTimeRFC3339(std::chrono::system_clock::now());
  report.HelperVersion = std::string(HelperVersion);
  report.Backend = run.backend;
  report.RuntimePath = ui::CompactPath(run.runtimePath);
  report.ModelPath = ui::CompactPath(run.modelPath);
  report.DatasetPath = run.dataset_label;
  report.DatasetSHA256 = run.dataset_sha256;
  report.WarmupIterations = run.warmup;
  report.System = collectBenchmarkSystem();
  std::optional<runtime::OwnedServer> owned;
  std::shared_ptr<runtime::Translator> client;
  if (run.remote) {
    report.RuntimeVersion = std::string(runtime::kRemoteModelVersion);
    runtime::Profile profile = runtime::profile_for_format(run.prompt);
    client = runtime::new_remote_translator(*run.remote, profile);
    auto started_at = Clock::now();
    // What a cold start costs here is the server's first answer to a health check.
    auto health = client->Health(Context::background().with_timeout(run.startup_timeout));
    report.StartupLatencyMS = milliseconds(Clock::now() - started_at);
    if (!health.Backend.Ready) {
      return {report, Error("the configured backend is not ready: " + health.LastError)};
    }
  } else {
    report.RuntimeVersion = executableVersion(run.runtimePath);
    if (auto digest = model::sha256File(run.modelPath)) {
      report.ModelSHA256 = *digest;
    }
    runtime::Profile profile = benchmarkProfile(run.modelPath, run.backend);
    if (run.prompt == runtime::PromptFormat::chat_v1) {
      profile = runtime::profile_for_format(run.prompt);
      profile.ModelPath = run.modelPath;
      profile.GPULayers = benchmarkProfile(run.modelPath, run.backend).GPULayers;
    }
    report.GPUOffloadLayers = profile.GPULayers;
    auto started_at = Clock::now();
    auto started = runtime::start_owned_server(
        Context::background(),
        {.runtimePath = run.runtimePath,
         .backend = runtime::ParseBackendMode(run.backend).value_or(runtime::BackendMode::cpu),
         .modelPath = run.modelPath,
         .profile = profile,
         .start_limit = run.startup_timeout});
    report.StartupLatencyMS = milliseconds(Clock::now() - started_at);
    if (!started) {
      return {report, started.error()};
    }
    // The server is stopped on every way out, with the last owner of `owned`.
    started->client->HTTPClient.options().timeout = run.request_timeout;
    client = started->client;
    owned = std::move(*started);
  }

  for (std::int64_t i = 0; i < run.warmup; ++i) {
    const BenchmarkCase& warm = cases[static_cast<std::size_t>(i) % cases.size()];
    auto built = benchmarkRequest(warm.ID, warm.Messages);
    if (!built.request) {
      return {report, built.request.error()};
    }
    Context ctx = Context::background().with_timeout(run.request_timeout);
    auto translated = client->Translate(ctx, *built.request);
    ctx.cancel();
    if (!translated) {
      return {report, Error::wrap("warmup request failed", translated.error())};
    }
  }

  std::vector<BenchmarkResult> results;
  results.reserve(cases.size());
  std::int64_t failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const BenchmarkCase& item = cases[i];
    BenchmarkResult result;
    result.ID = item.ID;
    auto built = benchmarkRequest(item.ID, item.Messages);
    result.Expected = built.expected;
    if (!built.request) {
      result.Error = built.request.error().message();
      ++failures;
      results.push_back(std::move(result));
      continue;
    }
    result.CurrentText = built.request->CurrentText;
    Context ctx = Context::background().with_timeout(run.request_timeout);
    auto start = Clock::now();
    auto translated = client->Translate(ctx, *built.request);
    result.LatencyMS = milliseconds(Clock::now() - start);
    ctx.cancel();
    if (!translated) {
      result.Error = translated.error().message();
      ++failures;
    } else {
      result.Translation = translated->Translation;
      result.ExactMatch = trim_space(result.Translation) == trim_space(result.Expected);
    }
    results.push_back(std::move(result));
    if (run.progress) {
      run.progress(i + 1, cases.size());
    }
  }
  report.Summary = summarizeBenchmark(results);
  report.Results = std::move(results);
  if (failures > 0) {
    return {report, Error(strformat("benchmark completed with %lld failed requests",
                                    static_cast<long long>(failures)))};
  }
  return {report, std::nullopt};
}

}  // namespace kestrova::benchmark
