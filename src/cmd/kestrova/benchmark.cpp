#include "cmd/kestrova/benchmark.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "cmd/kestrova/model_selection.hpp"
#include "model/catalog.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/backend.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/process.hpp"
#include "runtime/version.hpp"
#include "ui/console.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;

std::string json_type_error(const Json& value, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + std::string(value.type_name()) + " into field " +
         std::string(field) + " of type " + std::string(type);
}

// One line of the data set as a case (keys matched exactly, then in any case; other
// keys ignored; null leaves a field empty).
Result<benchmarkCase> decode_case(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) {
    return fail(parsed.error());
  }
  benchmarkCase decoded;
  if (parsed->is_null()) {
    return decoded;
  }
  if (!parsed->is_object()) {
    return fail("json: cannot unmarshal " + std::string(parsed->type_name()) +
                " into a benchmark case");
  }
  if (const Json* id = find_member(*parsed, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) {
      return fail(json_type_error(*id, "id", "string"));
    }
    decoded.ID = id->get<std::string>();
  }
  const Json* messages = find_member(*parsed, "messages");
  if (messages == nullptr || messages->is_null()) {
    return decoded;
  }
  if (!messages->is_array()) {
    return fail(json_type_error(*messages, "messages", "[]benchmarkMessage"));
  }
  for (const Json& message : *messages) {
    benchmarkMessage m;
    if (message.is_null()) {
      decoded.Messages.push_back(m);
      continue;
    }
    if (!message.is_object()) {
      return fail(json_type_error(message, "messages", "benchmarkMessage"));
    }
    for (auto [key, field] :
         {std::pair<std::string_view, std::string*>{"role", &m.Role}, {"content", &m.Content}}) {
      const Json* value = find_member(message, key);
      if (value == nullptr || value->is_null()) {
        continue;
      }
      if (!value->is_string()) {
        return fail(json_type_error(*value, key, "string"));
      }
      *field = value->get<std::string>();
    }
    decoded.Messages.push_back(std::move(m));
  }
  return decoded;
}

std::string upper(std::string_view text) {
  return ascii_upper(text);
}

}  // namespace

double milliseconds(Duration d) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(micros) / 1000.0;
}

Result<std::string> parseBenchmarkBackendMode(std::string_view text) {
  if (ascii_lower(trim_space(text)) == "metal") {
    return std::string("metal");
  }
  auto mode = runtime::ParseBackendMode(text);
  if (!mode) {
    return fail("unsupported benchmark backend " + quote(text) + "; use auto, cpu, cuda, or metal");
  }
  return *mode;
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
  auto candidates = runtime::DiscoverRuntimeCandidates(backend);
  if (!candidates) {
    return fail(candidates.error());
  }
  return std::make_pair(candidates->front().Backend, candidates->front().Path);
}

Result<std::vector<benchmarkCase>> decodeBenchmarkCases(std::string_view bytes,
                                                        std::int64_t limit) {
  std::vector<benchmarkCase> cases;
  cases.reserve(100);
  std::size_t position = 0;
  std::int64_t number = 0;
  while (position < bytes.size()) {
    std::size_t end = bytes.find('\n', position);
    const bool complete = end != std::string_view::npos;
    std::size_t length = (complete ? end + 1 : bytes.size()) - position;
    ++number;
    if (length > kMaxLineBytes) {
      return fail(strformat("read benchmark dataset: line %lld is longer than %zu bytes",
                            static_cast<long long>(number), kMaxLineBytes));
    }
    std::string_view line = bytes.substr(position, complete ? end - position : length);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    position += length;
    auto decoded = decode_case(line);
    if (!decoded) {
      return fail(
          Error::wrap(strformat("decode benchmark line %lld", static_cast<long long>(number)),
                      decoded.error()));
    }
    cases.push_back(std::move(*decoded));
    if (limit > 0 && static_cast<std::int64_t>(cases.size()) >= limit) {
      break;
    }
  }
  return cases;
}

Result<loadedDataset> loadBenchmarkDataset(const std::string& path, std::int64_t limit) {
  loadedDataset dataset;
  std::string bytes;
  const std::string trimmed(trim_space(path));
  if (!trimmed.empty()) {
    auto read = platform::ReadWholeFile(trimmed, std::size_t{1} << 32);
    if (!read) {
      return fail(Error::wrap("read benchmark dataset " + quote(trimmed), read.error()));
    }
    bytes = std::move(*read);
    dataset.label = trimmed;
  } else {
    bytes = std::string(builtinBenchmarkDataset());
    dataset.label = std::string(kBuiltinDatasetLabel);
  }
  auto cases = decodeBenchmarkCases(bytes, limit);
  if (!cases) {
    return fail(cases.error());
  }
  dataset.cases = std::move(*cases);
  auto digest = sha256_hex(bytes);
  if (!digest) {
    return fail(digest.error());
  }
  dataset.sha256 = std::move(*digest);
  return dataset;
}

benchmarkCaseRequest benchmarkRequest(const std::string& id,
                                      const std::vector<benchmarkMessage>& messages) {
  std::string prompt;
  std::string expected;
  for (const benchmarkMessage& message : messages) {
    if (message.Role == "user") {
      prompt = message.Content;
    } else if (message.Role == "assistant") {
      expected = message.Content;
    }
  }
  const std::string_view head = "CTX:\n";
  const std::string_view separator = "\n\nCUR:\n";
  if (!prompt.starts_with(head) ||
      std::string_view(prompt).substr(head.size()).find(separator) == std::string_view::npos) {
    return {fail("case " + id + " has an invalid CTX/CUR prompt"), expected};
  }
  std::string_view rest = std::string_view(prompt).substr(head.size());
  std::size_t split_at = rest.find(separator);
  std::string_view context_block = rest.substr(0, split_at);
  std::string_view current = trim_space(rest.substr(split_at + separator.size()));
  if (current.empty()) {
    return {fail("case " + id + " has empty current text"), expected};
  }
  runtime::TranslateRequest request;
  request.SessionID = "benchmark";
  request.CueID = id;
  request.CurrentText = std::string(current);
  for (std::string_view piece : split(context_block, "\n")) {
    std::string_view line = trim_space(piece);
    if (!line.empty()) {
      request.ContextLines.emplace_back(line);
    }
  }
  request.ContextLimit = 0;
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh-Hant";
  return {request, expected};
}

runtime::Profile benchmarkProfile(const std::string& modelPath, const std::string& backend) {
  runtime::Profile profile = runtime::DefaultProfile();
  profile.CacheReuse = std::nullopt;
  profile.ModelPath = modelPath;
  if (backend == "cpu") {
    profile.GPULayers = 0;
  }
  return profile;
}

std::string executableVersion(const std::string& executable) {
  return runtime::ProbeRuntime(Context::background(), executable).value_or("unknown");
}

benchmarkSystem collectBenchmarkSystem() {
  platform::MachineFacts facts = platform::platformMachineFacts();
  benchmarkSystem system{facts.os, facts.architecture, facts.cpu, facts.logicalProcessors, "", ""};
  auto tool = platform::platformLookPath(facts.gpuQueryTool);
  if (!tool) {
    return system;
  }
  // nvidia-smi can hang on a driver in trouble: the report goes on without it.
  Context limited = Context::background().with_timeout(std::chrono::seconds(10));
  platform::ProgramRun run = platform::RunProgram(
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

std::pair<benchmarkReport, std::optional<Error>> executeBenchmark(
    const benchmarkRun& run, const std::vector<benchmarkCase>& cases) {
  benchmarkReport report;
  report.GeneratedAt = platform::platformLocalTimeRFC3339(std::chrono::system_clock::now());
  report.HelperVersion = std::string(runtime::HelperVersion);
  report.Backend = run.backend;
  report.RuntimePath = ui::CompactPath(run.runtimePath);
  report.ModelPath = ui::CompactPath(run.modelPath);
  report.DatasetPath = run.datasetLabel;
  report.DatasetSHA256 = run.datasetSHA256;
  report.WarmupIterations = run.warmup;
  report.System = collectBenchmarkSystem();
  report.RuntimeVersion = executableVersion(run.runtimePath);
  if (auto digest = model::sha256File(run.modelPath)) {
    report.ModelSHA256 = *digest;
  }
  runtime::Profile profile = benchmarkProfile(run.modelPath, run.backend);
  report.GPUOffloadLayers = profile.GPULayers;

  auto port = runtime::AllocateLocalPort();
  if (!port) {
    return {report, port.error()};
  }
  auto started_at = Clock::now();
  auto server =
      runtime::StartManagedBackend(Context::background(), run.startupTimeout,
                                   {run.runtimePath, run.modelPath, "127.0.0.1", *port, profile});
  report.StartupLatencyMS = milliseconds(Clock::now() - started_at);
  if (!server) {
    return {report, server.error()};
  }
  // The server is stopped on every way out, with the last owner of `server`.
  auto client = runtime::LlamaClient::NewLlamaClientWithBackend(
      (*server)->BaseURL, true, "llama.cpp-" + run.backend, profile);
  client->HTTPClient.options().timeout = run.requestTimeout;

  for (std::int64_t i = 0; i < run.warmup; ++i) {
    const benchmarkCase& warm = cases[static_cast<std::size_t>(i) % cases.size()];
    auto built = benchmarkRequest(warm.ID, warm.Messages);
    if (!built.request) {
      return {report, built.request.error()};
    }
    Context ctx = Context::background().with_timeout(run.requestTimeout);
    auto translated = client->Translate(ctx, *built.request);
    ctx.cancel();
    if (!translated) {
      return {report, Error::wrap("warmup request failed", translated.error())};
    }
  }

  std::vector<benchmarkResult> results;
  results.reserve(cases.size());
  std::int64_t failures = 0;
  const std::string label = upper(run.backend);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const benchmarkCase& item = cases[i];
    benchmarkResult result;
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
    Context ctx = Context::background().with_timeout(run.requestTimeout);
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
      std::cerr << strformat("\r  %s benchmark %zu/%zu", label.c_str(), i + 1, cases.size())
                << std::flush;
    }
  }
  if (run.progress) {
    std::cerr << '\n' << std::flush;
  }
  report.Summary = summarizeBenchmark(results);
  report.Results = std::move(results);
  if (failures > 0) {
    return {report, Error(strformat("benchmark completed with %lld failed requests",
                                    static_cast<long long>(failures)))};
  }
  return {report, std::nullopt};
}

double percentile(const std::vector<double>& sorted, double p) {
  const auto n = static_cast<std::int64_t>(sorted.size());
  auto index = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(n))) - 1;
  index = std::clamp<std::int64_t>(index, 0, n - 1);
  return sorted[static_cast<std::size_t>(index)];
}

latencySummary summarizeBenchmark(const std::vector<benchmarkResult>& results) {
  latencySummary summary;
  std::vector<double> latencies;
  std::int64_t exact = 0;
  for (const benchmarkResult& result : results) {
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

void WriteJson(JsonWriter& out, const benchmarkReport& report) {
  out.begin_object()
      .field("schemaVersion", static_cast<long long>(report.SchemaVersion))
      .field("generatedAt", report.GeneratedAt)
      .field("helperVersion", report.HelperVersion)
      .field("runtimeVersion", report.RuntimeVersion)
      .field("backend", report.Backend)
      .field("runtimePath", report.RuntimePath)
      .field("modelPath", report.ModelPath)
      .field("modelSha256", report.ModelSHA256)
      .field("datasetPath", report.DatasetPath)
      .field("datasetSha256", report.DatasetSHA256)
      .field("warmupIterations", static_cast<long long>(report.WarmupIterations))
      .field("gpuOffloadLayers", static_cast<long long>(report.GPUOffloadLayers))
      .field("startupLatencyMs", report.StartupLatencyMS)
      .key("system")
      .begin_object()
      .field("os", report.System.OS)
      .field("architecture", report.System.Architecture);
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"cpu", &report.System.CPU},
                            {"logicalProcessors", &report.System.LogicalProcessors},
                            {"gpu", &report.System.GPU},
                            {"nvidiaDriver", &report.System.NVIDIADriver}}) {
    if (!value->empty()) {
      out.field(key, *value);
    }
  }
  const latencySummary& s = report.Summary;
  out.end_object()
      .key("summary")
      .begin_object()
      .field("count", static_cast<long long>(s.Count))
      .field("failures", static_cast<long long>(s.Failures))
      .field("minMs", s.MinMS)
      .field("meanMs", s.MeanMS)
      .field("p50Ms", s.P50MS)
      .field("p90Ms", s.P90MS)
      .field("p95Ms", s.P95MS)
      .field("p99Ms", s.P99MS)
      .field("maxMs", s.MaxMS)
      .field("throughputPerSecond", s.ThroughputPerSec)
      .field("exactMatchPercent", s.ExactMatchPercent)
      .end_object()
      .key("results");
  if (!report.Results) {
    out.null();
  } else {
    out.begin_array();
    for (const benchmarkResult& r : *report.Results) {
      out.begin_object()
          .field("id", r.ID)
          .field("latencyMs", r.LatencyMS)
          .field("currentText", r.CurrentText)
          .field("expected", r.Expected);
      if (!r.Translation.empty()) {
        out.field("translation", r.Translation);
      }
      out.field("exactMatch", r.ExactMatch);
      if (!r.Error.empty()) {
        out.field("error", r.Error);
      }
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
}

Result<void> writeBenchmarkReport(const std::string& outputPath, bool json,
                                  const benchmarkReport& report) {
  JsonWriter out(2);
  WriteJson(out, report);
  const std::string text = out.take() + "\n";
  if (!outputPath.empty()) {
    const std::string folder = dir_name(outputPath);
    if (folder != ".") {
      if (auto made = platform::CreateDirectories(folder); !made) {
        return made;
      }
    }
    auto file = platform::File::Open(outputPath, platform::File::Mode::truncate, 0644);
    if (!file) {
      return fail(file.error());
    }
    if (auto written = file->WriteAll(text); !written) {
      return written;
    }
    if (auto closed = file->Close(); !closed) {
      return closed;
    }
  }
  if (json) {
    ui::output() << text;
    ui::output().flush();
    return {};
  }
  const latencySummary& s = report.Summary;
  ui::output() << ui::Bold("Kestrova Benchmark") << "  " << upper(report.Backend) << "\n\n";
  ui::PrintRow("Runtime", ui::CompactPath(report.RuntimePath));
  ui::PrintRow("Samples", strformat("%lld (%lld failures)", static_cast<long long>(s.Count),
                                    static_cast<long long>(s.Failures)));
  ui::PrintRow("Startup", strformat("%.1f ms", report.StartupLatencyMS));
  ui::PrintRow("Mean", strformat("%.1f ms", s.MeanMS));
  ui::PrintRow("P50 / P95", strformat("%.1f / %.1f ms", s.P50MS, s.P95MS));
  ui::PrintRow("P99 / Max", strformat("%.1f / %.1f ms", s.P99MS, s.MaxMS));
  ui::PrintRow("Throughput", strformat("%.2f subtitles/s", s.ThroughputPerSec));
  if (!outputPath.empty()) {
    ui::PrintRow("Report", ui::CompactPath(outputPath));
  }
  ui::output().flush();
  return {};
}

Result<void> benchmarkCommand(const Args& args) {
  FlagSet flags("benchmark");
  const std::string& backend_option =
      flags.add_string("backend", "auto", "inference backend: auto, cpu, cuda, or metal");
  const std::string& runtime_option =
      flags.add_string("runtime", "", "explicit llama-server executable");
  const std::string& model_option =
      flags.add_string("model", "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf", "GGUF model path");
  const std::string& dataset_option = flags.add_string(
      "dataset", "", "custom JSONL benchmark dataset (default: built-in 100-case workload)");
  const std::string& output =
      flags.add_string("output", "", "write the full JSON report to this path");
  const std::int64_t& warmup = flags.add_int("warmup", 3, "warmup requests before measurement");
  const std::int64_t& limit = flags.add_int("limit", 0, "maximum measured samples; 0 uses all");
  const Duration& startup_timeout =
      flags.add_duration("startup-timeout", 90s, "llama-server startup timeout");
  const Duration& request_timeout =
      flags.add_duration("request-timeout", 30s, "timeout per translation");
  const bool& json = flags.add_bool("json", false, "print the full JSON report");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  if (warmup < 0 || limit < 0 || startup_timeout < 1ns || request_timeout < 1ns) {
    return fail("warmup and limit must be non-negative; timeouts must be positive");
  }
  auto backend = parseBenchmarkBackendMode(backend_option);
  if (!backend) {
    return fail(backend.error());
  }
  auto selected = selectBenchmarkRuntime(*backend, runtime_option);
  if (!selected) {
    return fail(selected.error());
  }
  auto dataset = loadBenchmarkDataset(dataset_option, limit);
  if (!dataset) {
    return fail(dataset.error());
  }
  if (dataset->cases.empty()) {
    return fail("benchmark dataset contains no cases");
  }
  const std::string model_path = resolveModelPath(model_option);
  auto info = platform::StatPath(model_path);
  if (!info || info->kind == platform::FileKind::missing ||
      info->kind == platform::FileKind::directory) {
    return fail("benchmark model not found: " + model_path);
  }
  benchmarkRun run;
  run.backend = selected->first;
  run.runtimePath = selected->second;
  run.modelPath = model_path;
  run.datasetLabel = dataset->label;
  run.datasetSHA256 = dataset->sha256;
  run.warmup = warmup;
  run.startupTimeout = startup_timeout;
  run.requestTimeout = request_timeout;
  run.progress = platform::platformStderrIsTerminal();
  auto [report, failure] = executeBenchmark(run, dataset->cases);
  if (auto written = writeBenchmarkReport(output, json, report); !written) {
    return written;
  }
  if (failure) {
    return fail(*failure);
  }
  return {};
}

}  // namespace kestrova::cmd
