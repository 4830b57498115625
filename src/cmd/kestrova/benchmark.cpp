// `kestrova benchmark`: the options, the run of benchmark::executeBenchmark, and the
// report on the console.
#include "cmd/kestrova/benchmark.hpp"

#include <iostream>

#include "benchmark/dataset.hpp"
#include "benchmark/report.hpp"
#include "benchmark/run.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/remote.hpp"
#include "store/backend_setting.hpp"
#include "store/translator_choice.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using namespace std::chrono_literals;
using benchmark::BenchmarkRun;
using benchmark::executeBenchmark;
using benchmark::loadBenchmarkDataset;
using benchmark::parseBenchmarkBackendMode;
using benchmark::selectBenchmarkRuntime;

// Measures how fast the chosen model or remote server translates a dataset, and reports the
// figures. The command settles the translator, runtime, dataset and model in that order, gathering
// the results in one BenchmarkRun, and an error in any of these steps ends it before measuring.
// executeBenchmark then gives back a report together with an optional failure; the report is
// written first and the failure returned after it. The report is encoded once, and that same text
// serves the output file and the --json console output; without --json a summary table is printed.
Result<void> writeBenchmarkReport(const std::string& output_path, bool json,
                                  const benchmark::BenchmarkReport& report) {
  const std::string text = benchmark::encode_benchmark_report(report);
  // The file comes before the console: when the save fails, its error is returned and no report is
  // printed.
  if (!output_path.empty()) {
    if (auto saved = benchmark::save_benchmark_report(output_path, text); !saved) {
      return saved;
    }
  }
  // Only the encoded text is printed in this mode, without the table or the "Report" row, so that
  // the output stays parseable.
  if (json) {
    ui::output() << text;
    ui::output().flush();
    return {};
  }
  const benchmark::LatencySummary& s = report.Summary;
  ui::output() << ui::Bold("Kestrova Benchmark") << "  " << ascii_upper(report.Backend) << "\n\n";
  ui::PrintRow("Runtime", ui::CompactPath(report.RuntimePath));
  ui::PrintRow("Samples", strformat("%lld (%lld failures)", static_cast<long long>(s.Count),
                                    static_cast<long long>(s.Failures)));
  ui::PrintRow("Startup", strformat("%.1f ms", report.StartupLatencyMS));
  ui::PrintRow("Mean", strformat("%.1f ms", s.MeanMS));
  ui::PrintRow("P50 / P95", strformat("%.1f / %.1f ms", s.P50MS, s.P95MS));
  ui::PrintRow("P99 / Max", strformat("%.1f / %.1f ms", s.P99MS, s.MaxMS));
  ui::PrintRow("Throughput", strformat("%.2f subtitles/s", s.ThroughputPerSec));
  if (!output_path.empty()) {
    ui::PrintRow("Report", ui::CompactPath(output_path));
  }
  ui::output().flush();
  return {};
}

namespace {

// What a benchmark runs: the server chosen with `backend set`, or a llama-server of the
// backend asked for (or the one named). Fills in the run's backend, runtime and remote
// server.
Result<void> choose_benchmark_runtime(const store::TranslatorChoice& choice,
                                      const std::string& backend_option,
                                      const std::string& runtime_option, BenchmarkRun& run) {
  // A remote server settles everything here: the two options are not consulted, and its URL takes
  // the place of the executable's path.
  if (choice.remote) {
    run.backend = "remote";
    run.runtimePath = choice.remote->backend.url;
    run.remote = choice.remote->backend;
    return {};
  }
  auto backend = parseBenchmarkBackendMode(backend_option);
  if (!backend) {
    return fail(backend.error());
  }
  auto runtime = selectBenchmarkRuntime(*backend, runtime_option);
  if (!runtime) {
    return fail(runtime.error());
  }
  // The name comes from the selection and not from the option, whose default "auto" names no
  // particular backend.
  run.backend = runtime->first;
  run.runtimePath = runtime->second;
  return {};
}

// The model a benchmark measures: the chosen one (its file must be there) or the remote
// server's. Fills in the run's model and prompt format.
Result<void> choose_benchmark_model(const store::TranslatorChoice& choice, BenchmarkRun& run) {
  run.prompt = choice.options.prompt;
  // The model path then holds the server's model id, so there is no file to check.
  if (choice.remote) {
    run.modelPath = runtime::remote_model_id(choice.remote->backend);
    return {};
  }
  run.modelPath = choice.options.modelPath;
  auto info = platform::stat_path(run.modelPath);
  // A directory or other special file counts as missing too, not just a path that does not exist.
  if (!info || info->kind != platform::FileKind::regular) {
    // (Said as every front door says it; the runtime was chosen before.)
    if (choice.unusable && choice.unusable->what == store::TranslatorChoice::Missing::model) {
      return fail(choice.unusable->error);
    }
    return fail("benchmark model not found: " + run.modelPath);
  }
  return {};
}

}  // namespace

Result<void> benchmarkCommand(const Args& args) {
  FlagSet flags("benchmark");
  const std::string& backend_option =
      flags.add_string("backend", "auto", "inference backend: auto, cpu, cuda, or metal");
  const std::string& runtime_option =
      flags.add_string("runtime", "", "explicit llama-server executable");
  const std::string& model_option = flags.add_string(
      "model", "", "model channel or .gguf file (default: the one chosen with model use)");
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
  // Comparing with 1ns refuses zero as well as negative timeouts. Zero is valid for the other two:
  // no warmup requests, and no limit on the samples.
  if (warmup < 0 || limit < 0 || startup_timeout < 1ns || request_timeout < 1ns) {
    return fail("warmup and limit must be non-negative; timeouts must be positive");
  }
  // The model as every front door chooses it; a server chosen with `backend set` is
  // measured unless a runtime or model is named.
  auto choice = store::choose_translator(
      {.model = model_option,
       .allow_configured = !option_given(args, "runtime") && !option_given(args, "model")});
  // Only a choice that could not be made ends the command here. One that is marked unusable goes
  // on, because the runtime and the model file are each checked below, and --runtime may name an
  // executable of its own.
  if (!choice) {
    return fail(choice.error());
  }
  // These do not stop the run. They go to standard error, which keeps them out of the --json
  // output.
  for (const std::string& problem : choice->problems) {
    say(problem);
  }
  BenchmarkRun run;
  // The runtime is settled before the dataset is loaded and the model checked, so when several are
  // missing the user hears of the runtime first.
  if (auto runtime = choose_benchmark_runtime(*choice, backend_option, runtime_option, run);
      !runtime) {
    return runtime;
  }
  auto dataset = loadBenchmarkDataset(dataset_option, limit);
  if (!dataset) {
    return fail(dataset.error());
  }
  // A dataset can load without error and still hold no cases, which would leave nothing to
  // measure.
  if (dataset->cases.empty()) {
    return fail("benchmark dataset contains no cases");
  }
  if (auto model = choose_benchmark_model(*choice, run); !model) {
    return model;
  }
  // executeBenchmark receives only the cases beside the run, so the dataset's label and hash have
  // to travel in the run itself.
  run.dataset_label = dataset->label;
  run.dataset_sha256 = dataset->sha256;
  run.warmup = warmup;
  run.startup_timeout = startup_timeout;
  run.request_timeout = request_timeout;
  // The progress callback captures this by reference, so it must outlive the executeBenchmark
  // call.
  const std::string label = ascii_upper(run.backend);
  // When standard error is redirected the callback stays unset, which keeps carriage returns out
  // of a log.
  if (platform::platformStderrIsTerminal()) {
    run.progress = [&label](std::size_t done, std::size_t total) {
      // The carriage return redraws one line in place: for a cpu run at 40 of 100 it reads "CPU
      // benchmark 40/100". The newline comes only at 100/100, so that later output starts on a
      // fresh line.
      std::cerr << strformat("\r  %s benchmark %zu/%zu", label.c_str(), done, total)
                << (done == total ? "\n" : "") << std::flush;
    };
  }
  auto [report, failure] = executeBenchmark(run, dataset->cases);
  // Written even when the run failed, so the figures it did gather are kept. If writing fails as
  // well, that error is the one returned and the benchmark's own failure is not reported.
  if (auto written = writeBenchmarkReport(output, json, report); !written) {
    return written;
  }
  if (failure) {
    return fail(*failure);
  }
  return {};
}

}  // namespace kestrova::cmd
