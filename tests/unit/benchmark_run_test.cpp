// The benchmark: its statistics and report, the data set format and the built-in set,
// the command's checks, and runs end to end on the real fixture llama-server (and, where
// the order of requests must be seen, a stand-in that records them).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "benchmark/dataset.hpp"
#include "benchmark/report.hpp"
#include "benchmark/run.hpp"
#include "benchmark/statistics.hpp"
#include "cmd/kestrova/benchmark.hpp"
#include "llama_server_fixture.hpp"
#include "test_support.hpp"
#include "ui/console.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using namespace kestrova::benchmark;
using testing::ProcessResult;
using testing::TempDir;

BenchmarkResult ok(double latency, bool exact = false) {
  BenchmarkResult r;
  r.ID = "c";
  r.LatencyMS = latency;
  r.ExactMatch = exact;
  return r;
}

BenchmarkResult failed() {
  BenchmarkResult r;
  r.Error = "boom";
  return r;
}

std::string console_summary(const BenchmarkReport& report) {
  std::ostringstream out;
  ui::set_output(out);
  ui::override_colour(false);
  auto written = writeBenchmarkReport("", false, report);
  ui::override_colour(std::nullopt);
  ui::set_output(std::cout);
  EXPECT_TRUE(written);
  return out.str();
}

TEST(BenchmarkSummary, WorkedStatistics) {
  std::vector<BenchmarkResult> hundred;
  for (int i = 100; i >= 1; --i) {  // out of order on purpose
    hundred.push_back(ok(i));
  }
  LatencySummary s = summarizeBenchmark(hundred);
  EXPECT_EQ(s.Count, 100);
  EXPECT_EQ(s.MinMS, 1);
  EXPECT_EQ(s.P50MS, 50);
  EXPECT_EQ(s.P90MS, 90);
  EXPECT_EQ(s.P95MS, 95);
  EXPECT_EQ(s.P99MS, 99);
  EXPECT_EQ(s.MaxMS, 100);
  EXPECT_EQ(s.MeanMS, 50.5);
  EXPECT_EQ(s.ThroughputPerSec, 19.801980198019802);
  BenchmarkReport report;
  report.Backend = "cpu";
  report.Summary = s;
  EXPECT_NE(console_summary(report).find("  Throughput  19.80 subtitles/s\n"), std::string::npos);
  JsonWriter json(2);
  write_json(json, report);
  EXPECT_NE(json.str().find("\"meanMs\": 50.5,"), std::string::npos);
  EXPECT_NE(json.str().find("\"throughputPerSecond\": 19.801980198019802,"), std::string::npos);

  LatencySummary one = summarizeBenchmark({ok(250)});
  for (double v : {one.MinMS, one.MeanMS, one.P50MS, one.P90MS, one.P95MS, one.P99MS, one.MaxMS}) {
    EXPECT_EQ(v, 250);
  }
  EXPECT_EQ(one.ThroughputPerSec, 4);

  LatencySummary none = summarizeBenchmark({failed(), failed(), failed()});
  EXPECT_EQ(none.Count, 0);
  EXPECT_EQ(none.Failures, 3);
  EXPECT_EQ(none.MeanMS, 0);
  EXPECT_EQ(none.ThroughputPerSec, 0);
  BenchmarkReport empty;
  empty.Backend = "cuda";
  empty.Summary = none;
  EXPECT_EQ(console_summary(empty),
            "Kestrova Benchmark  CUDA\n\n"
            "  Runtime     \n"
            "  Samples     0 (3 failures)\n"
            "  Startup     0.0 ms\n"
            "  Mean        0.0 ms\n"
            "  P50 / P95   0.0 / 0.0 ms\n"
            "  P99 / Max   0.0 / 0.0 ms\n"
            "  Throughput  0.00 subtitles/s\n");

  LatencySummary third = summarizeBenchmark({ok(1, true), ok(2), ok(3), failed()});
  EXPECT_EQ(third.ExactMatchPercent, 33.33333333333333);
  // A failed case counts in neither the latencies nor the throughput.
  EXPECT_EQ(third.Count, 3);
  EXPECT_EQ(third.MeanMS, 2);
  EXPECT_EQ(third.ThroughputPerSec, 500);
  EXPECT_EQ(format_json_number(third.ExactMatchPercent), "33.33333333333333");
}

TEST(BenchmarkSummary, PercentileIndexes) {
  struct Case {
    int n;
    int p50, p90, p95, p99;  // zero-based indexes
  };
  const Case cases[] = {{1, 0, 0, 0, 0},  {2, 0, 1, 1, 1},     {3, 1, 2, 2, 2},
                        {10, 4, 8, 9, 9}, {20, 9, 17, 18, 19}, {100, 49, 89, 94, 98}};
  for (const Case& c : cases) {
    std::vector<double> sorted;
    for (int i = 0; i < c.n; ++i) {
      sorted.push_back(i);
    }
    EXPECT_EQ(percentile(sorted, 0.5), c.p50) << c.n;
    EXPECT_EQ(percentile(sorted, 0.9), c.p90) << c.n;
    EXPECT_EQ(percentile(sorted, 0.95), c.p95) << c.n;
    EXPECT_EQ(percentile(sorted, 0.99), c.p99) << c.n;
  }
}

TEST(BenchmarkDataset, BuiltInSetHasTheDesignedForm) {
  const std::string_view bytes = builtin_benchmark_dataset();
  ASSERT_TRUE(bytes.ends_with("\n"));
  auto cases = decodeBenchmarkCases(bytes, 0);
  ASSERT_TRUE(cases) << cases.error().message();
  ASSERT_EQ(cases->size(), 100u);
  std::map<std::size_t, int> by_context;
  std::set<std::string> ids;
  for (std::string_view line : split(bytes.substr(0, bytes.size() - 1), "\n")) {
    Json record = Json::parse(line);
    // Keys in order, ", " and ": " separators, Chinese as plain UTF-8.
    EXPECT_EQ(line.rfind("{\"id\": \"", 0), 0u);
    EXPECT_NE(line.find("\", \"messages\": [{\"role\": \"user\", \"content\": \""),
              std::string::npos);
    EXPECT_EQ(line.find("\\u"), std::string_view::npos) << line;
    const Json& meta = record["meta"];
    EXPECT_EQ(meta["split"], "train");
    EXPECT_EQ(meta["s2t_diff_ratio"], 0.0);
    EXPECT_NE(meta["source"].get<std::string>().find("written for Kestrova"), std::string::npos);
    const int ctx = meta["ctx_size"];
    const int number = meta["line_no"];
    const std::string id = record["id"];
    EXPECT_TRUE(id.ends_with(strformat("_%08d_ctx%d", number, ctx))) << id;
    ids.insert(id);
    auto built = benchmarkRequest(id, {{"user", record["messages"][0]["content"]},
                                       {"assistant", record["messages"][1]["content"]}});
    ASSERT_TRUE(built.request) << id;
    EXPECT_EQ(built.request->ContextLines.size(), static_cast<std::size_t>(ctx)) << id;
    ++by_context[built.request->ContextLines.size()];
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(by_context, (std::map<std::size_t, int>{{0, 36}, {1, 26}, {2, 24}, {3, 14}}));
}

TEST(BenchmarkDataset, LinesAndPrompts) {
  const std::string good =
      R"({"id":"a","messages":[{"role":"user","content":"CTX:\n\n\nCUR:\nHi."},{"role":"assistant","content":"嗨。"}]})";
  auto crlf = decodeBenchmarkCases(good + "\r\n" + good + "\n", 0);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->size(), 2u);
  auto no_final_end = decodeBenchmarkCases(good + "\n" + good, 0);
  ASSERT_TRUE(no_final_end);
  EXPECT_EQ(no_final_end->size(), 2u);
  auto blank = decodeBenchmarkCases(good + "\n\n" + good + "\n", 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message().rfind("decode benchmark line 2: ", 0), 0u)
      << blank.error().message();
  // A limit stops reading: later lines are not even checked.
  auto limited = decodeBenchmarkCases(good + "\n" + good + "\nnot json\n", 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
  auto long_line = decodeBenchmarkCases(std::string(2 << 20, ' '), 0);
  ASSERT_FALSE(long_line);

  struct Case {
    const char* name;
    std::vector<BenchmarkMessage> messages;
    std::string error;
    std::string current;
    std::vector<std::string> context;
    std::string expected;
  };
  const Case cases[] = {
      {"no context",
       {{"user", "CTX:\n\n\nCUR:\nHello."}, {"assistant", " 你好。 "}},
       "",
       "Hello.",
       {},
       " 你好。 "},
      {"context lines trimmed",
       {{"user", "CTX:\n A \n\nB\n\nCUR:\n  Now. \n"}, {"assistant", "x"}},
       "",
       "Now.",
       {"A", "B"},
       "x"},
      {"last role wins",
       {{"user", "CTX:\n\n\nCUR:\nfirst"}, {"user", "CTX:\n\n\nCUR:\nsecond"}, {"system", "s"}},
       "",
       "second",
       {},
       ""},
      {"no CTX header",
       {{"user", "CUR:\nHello."}},
       "case k has an invalid CTX/CUR prompt",
       "",
       {},
       ""},
      {"no CUR block",
       {{"user", "CTX:\nA\nHello."}, {"assistant", "e"}},
       "case k has an invalid CTX/CUR prompt",
       "",
       {},
       "e"},
      {"blank current",
       {{"user", "CTX:\nA\n\nCUR:\n   "}},
       "case k has empty current text",
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    auto built = benchmarkRequest("k", c.messages);
    EXPECT_EQ(built.expected, c.expected) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(built.request) << c.name;
      EXPECT_EQ(built.request.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(built.request) << c.name;
    EXPECT_EQ(built.request->CurrentText, c.current) << c.name;
    EXPECT_EQ(built.request->ContextLines, c.context) << c.name;
    EXPECT_EQ(built.request->SessionID, "benchmark");
    EXPECT_EQ(built.request->CueID, "k");
    EXPECT_EQ(built.request->ContextLimit, 0);
    EXPECT_EQ(built.request->TargetLanguage, "zh-Hant");
  }
}

// The benchmark command in a private data folder, with no runtime on the search path.
ProcessResult benchmark(const TempDir& dir, std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), "benchmark");
  env.emplace("XDG_DATA_HOME", dir.path());
  env.emplace("HOME", dir.path());
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("KESTROVA_LLAMA_SERVER_CPU", std::nullopt);
  env.emplace("KESTROVA_LLAMA_SERVER_CUDA", std::nullopt);
  env.emplace("NO_COLOR", "1");
  return testing::run_kestrova(args, env);
}

TEST(BenchmarkCommand, ChecksInOrderBeforeAnythingRuns) {
  TempDir dir;
  testing::write_file(dir.file("empty.jsonl"), "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--warmup", "-1", "--backend", "gpu"},
       "Error: warmup and limit must be non-negative; timeouts must be positive\n"},
      {{"--request-timeout", "0s"},
       "Error: warmup and limit must be non-negative; timeouts must be positive\n"},
      {{"--backend", "gpu"},
       "Error: unsupported benchmark backend \"gpu\"; use auto, cpu, cuda, or metal\n"},
      {{"--backend", "METAL"}, "Error: Metal benchmark backend is supported on macOS only\n"},
      {{"--runtime", "/x/llama-server", "--dataset", dir.file("missing.jsonl")},
       "Error: --runtime requires an explicit --backend cpu, cuda, or metal\n"},
      {{"--backend", "cpu"},
       "Error: no CPU llama-server runtime is installed; run kestrova runtime download --backend "
       "cpu\n"},
      {{"--backend", "cpu", "--runtime", "/x/llama-server", "--dataset", dir.file("missing.jsonl")},
       "Error: read benchmark dataset \"" + dir.file("missing.jsonl") + "\": open " +
           dir.file("missing.jsonl") + ": no such file or directory\n"},
      {{"--backend", "cpu", "--runtime", "/x/llama-server", "--dataset", dir.file("empty.jsonl")},
       "Error: benchmark dataset contains no cases\n"},
      {{"--backend", "cpu", "--runtime", "/x/llama-server", "--model", dir.file("none.gguf")},
       "Error: the model file " + dir.file("none.gguf") + " does not exist\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = benchmark(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST(BenchmarkCommand, TenCasesOnARealServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  TempDir dir;
  const std::string output = dir.file("reports/run.json");
  ProcessResult r = benchmark(dir, {"--backend", "cpu", "--runtime", fixture.server, "--model",
                                    fixture.model, "--limit", "10", "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line when standard error is not a terminal
  EXPECT_EQ(r.out.rfind("Kestrova Benchmark  CPU\n\n  Runtime     ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  Samples     10 (0 failures)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Report      ~/reports/run.json\n"), std::string::npos) << r.out;
  const std::string text = testing::read_file(output);
  ASSERT_TRUE(text.ends_with("}\n"));
  Json report = Json::parse(text);
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["backend"], "cpu");
  EXPECT_EQ(report["datasetPath"], "builtin:mini_test_set.jsonl");
  EXPECT_EQ(report["datasetSha256"], sha256_hex(builtin_benchmark_dataset()).value());
  EXPECT_EQ(report["modelSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(report["gpuOffloadLayers"], 0);
  EXPECT_EQ(report["warmupIterations"], 3);
  EXPECT_GT(report["startupLatencyMs"].get<double>(), 0);
  EXPECT_EQ(report["system"]["os"], "linux");
  EXPECT_NE(report["runtimeVersion"], "unknown");
  ASSERT_EQ(report["results"].size(), 10u);
  EXPECT_EQ(report["summary"]["count"], 10);
  for (const Json& result : report["results"]) {
    EXPECT_GT(result["latencyMs"].get<double>(), 0);
    EXPECT_FALSE(result.contains("error"));
  }
  EXPECT_EQ(text.find("\n  \"results\": ["), text.rfind("\n  \"results\": ["));
  // --json prints the report too.
  ProcessResult json = benchmark(dir, {"--backend", "cpu", "--runtime", fixture.server, "--model",
                                       fixture.model, "--limit", "2", "--warmup", "0", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["results"].size(), 2u);
}

// A data set file of the test's.
std::string dataset(const TempDir& dir,
                    const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string text;
  for (const auto& [id, prompt] : cases) {
    Json line = {{"id", id},
                 {"messages", Json::array({{{"role", "user"}, {"content", prompt}},
                                           {{"role", "assistant"}, {"content", "假"}}})}};
    text += line.dump() + "\n";
  }
  testing::write_file(dir.file("set.jsonl"), text);
  return dir.file("set.jsonl");
}

// The stand-in server records the prompts it is sent, which a real one does not.
// With a server chosen by `backend set`, the benchmark measures it instead of starting
// a llama-server of its own.
TEST(BenchmarkCommand, MeasuresAConfiguredServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::RealLlamaServer real(fixture, fixture.chat_model, {"--jinja", "-c", "2048"});
  ASSERT_EQ(real.failure(), "");
  TempDir dir;
  ProcessResult set = testing::run_kestrova({"backend", "set", real.url()},
                                            {{"XDG_DATA_HOME", dir.path()}, {"NO_COLOR", "1"}});
  ASSERT_EQ(set.status, 0) << set.err;
  ProcessResult r = benchmark(dir, {"--limit", "4", "--warmup", "1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json report = Json::parse(r.out);
  EXPECT_EQ(report["backend"], "remote");
  EXPECT_EQ(report["runtimePath"], real.url());
  EXPECT_EQ(report["runtimeVersion"], "remote");
  EXPECT_EQ(report["summary"]["count"], 4);
  EXPECT_EQ(report["summary"]["failures"], 0);
  // Naming a runtime and a model file measures those instead.
  ProcessResult own = benchmark(dir, {"--backend", "cpu", "--runtime", fixture.server, "--model",
                                      fixture.model, "--limit", "2", "--warmup", "0", "--json"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(Json::parse(own.out)["backend"], "cpu");
}

TEST(BenchmarkCommand, WarmUpsCycleThroughTheCases) {
  TempDir dir;
  const std::string server = std::string(KESTROVA_SOURCE_DIR) + "/tests/tools/fake_llama_server.py";
  // A model of the user's with the catalog models' prompt (the stand-in server speaks no
  // chat template).
  testing::write_gguf(dir.file("model.gguf"));
  ASSERT_EQ(testing::run_kestrova(
                {"model", "add", dir.file("model.gguf"), "--name", "m", "--prompt", "subtitle-v1"},
                {{"XDG_DATA_HOME", dir.path()}, {"NO_COLOR", "1"}})
                .status,
            0);
  const std::string log = dir.file("requests.log");
  const std::string set =
      dataset(dir, {{"one", "CTX:\n\n\nCUR:\nOne."}, {"two", "CTX:\nOne.\n\nCUR:\nTwo."}});
  ProcessResult r = benchmark(dir,
                              {"--backend", "cpu", "--runtime", server, "--model", "user/m",
                               "--dataset", set, "--warmup", "5"},
                              {{"KESTROVA_FAKE_LLAMA_LOG", log}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> sent;
  const std::string requests = testing::read_file(log);
  for (std::string_view line : split(requests, "\n")) {
    if (!line.empty()) {
      std::string prompt = Json::parse(line)["prompt"];
      sent.push_back(prompt.find("CUR:\nOne.") != std::string::npos ? "1" : "2");
    }
  }
  // Five warm-ups over two cases (1, 2, 1, 2, 1), then the two measured cases.
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "2", "1", "2", "1", "1", "2"}));
  EXPECT_NE(r.out.find("  Samples     2 (0 failures)\n"), std::string::npos) << r.out;
}

TEST(BenchmarkCommand, ACaseWithAnInvalidPromptFailsAlone) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  TempDir dir;
  const std::string set = dataset(
      dir,
      {{"one", "CTX:\n\n\nCUR:\nOne."}, {"bad", "no prompt"}, {"two", "CTX:\n\n\nCUR:\nTwo."}});
  ProcessResult r = benchmark(dir, {"--backend", "cpu", "--runtime", fixture.server, "--model",
                                    fixture.model, "--dataset", set, "--warmup", "1", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: benchmark completed with 1 failed requests\n");
  Json report = Json::parse(r.out);  // the report comes before the error
  ASSERT_EQ(report["results"].size(), 3u);
  const Json& bad = report["results"][1];
  EXPECT_EQ(bad["error"], "case bad has an invalid CTX/CUR prompt");
  EXPECT_EQ(bad["latencyMs"], 0);
  EXPECT_EQ(bad["currentText"], "");
  EXPECT_EQ(bad["expected"], "假");
  EXPECT_FALSE(report["results"][0].contains("error"));
  EXPECT_FALSE(report["results"][2].contains("error"));
  EXPECT_EQ(report["summary"]["count"], 2);
  EXPECT_EQ(report["summary"]["failures"], 1);
}

TEST(BenchmarkCommand, AServerThatFailsToStartStillWritesItsReport) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  TempDir dir;
  testing::write_gguf(dir.file("broken.gguf"), "this is not a model");
  const std::string output = dir.file("report.json");
  ProcessResult r = benchmark(dir, {"--backend", "cpu", "--runtime", fixture.server, "--model",
                                    dir.file("broken.gguf"), "--output", output});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: llama-server exited before becoming ready: ", 0), 0u) << r.err;
  Json report = Json::parse(testing::read_file(output));
  EXPECT_TRUE(report["results"].is_null());
  EXPECT_GT(report["startupLatencyMs"].get<double>(), 0);
  EXPECT_EQ(report["summary"]["count"], 0);
  EXPECT_EQ(report["modelSha256"], sha256_hex(testing::read_file(dir.file("broken.gguf"))).value());
  EXPECT_NE(r.out.find("  Samples     0 (0 failures)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrova::cmd
