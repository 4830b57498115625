#include "benchmark/report.hpp"

#include "platform/files.hpp"
#include "util/paths.hpp"

namespace kestrova::benchmark {

void write_json(JsonWriter& out, const BenchmarkReport& report) {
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
    out.field_unless_empty(key, *value);
  }
  const LatencySummary& s = report.Summary;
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
    for (const BenchmarkResult& r : *report.Results) {
      out.begin_object()
          .field("id", r.ID)
          .field("latencyMs", r.LatencyMS)
          .field("currentText", r.CurrentText)
          .field("expected", r.Expected);
      out.field_unless_empty("translation", r.Translation);
      out.field("exactMatch", r.ExactMatch);
      out.field_unless_empty("error", r.Error);
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
}

std::string encode_benchmark_report(const BenchmarkReport& report) {
  JsonWriter out(2);
  write_json(out, report);
  return out.take() + "\n";
}

Result<void> save_benchmark_report(const std::string& path, std::string_view text) {
  const std::string folder = dir_name(path);
  if (folder != ".") {
    if (auto made = platform::create_directories(folder); !made) {
      return made;
    }
  }
  auto file = platform::File::open(path, platform::File::Mode::truncate, 0644);
  if (!file) {
    return fail(file.error());
  }
  if (auto written = file->write_all(text); !written) {
    return written;
  }
  return file->close();
}

}  // namespace kestrova::benchmark
