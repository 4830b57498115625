// One translation through LlamaClient versus the same request sent by the curl command
// line to the same real llama-server, measured alternately in one run. Prints both
// medians and their ratio (below 1: the client is faster).

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/process.hpp"
#include "runtime/prompt.hpp"

namespace {

using namespace kestrova;
using namespace std::chrono_literals;

// Works on its own copy, so sorting leaves the caller's samples in the order they were taken. With
// an even count it returns the upper of the two middle values: 30 samples give index 15, the 16th
// smallest. The vector must hold at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* server = std::getenv("KESTROVA_TEST_LLAMA_SERVER");
  const char* model = std::getenv("KESTROVA_TEST_MODEL");
  if (server == nullptr || model == nullptr || *server == '\0') {
    std::fprintf(
        stderr,
        "llama_client_bench: KESTROVA_TEST_LLAMA_SERVER and KESTROVA_TEST_MODEL are required\n");
    return 1;
  }
  auto port = runtime::AllocateLocalPort();
  auto child = platform::ChildProcess::start(
      server, {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(*port), "-ngl", "0",
               "-c", "512", "--log-disable"});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto client = runtime::LlamaClient::NewLlamaClient(base, runtime::ServerOwner::kestrova,
                                                     runtime::DefaultProfile());
  bool ready = false;
  // Up to 300 tries with 50 ms between them allow about 15 seconds of waiting, plus the time of
  // the health calls themselves, for the server to load its model.
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = client->Health(Context::background()).OK;
    if (!ready) {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!ready) {
    std::fprintf(stderr, "llama-server did not become ready\n");
    return 1;
  }
  runtime::TranslateRequest request;
  request.CurrentText = "I'll be right back.";
  request.ContextLines = {"Wait here."};
  request.ContextLimit = 1;
  // The body for curl is written out by hand from the same text and context lines as the request
  // above. The ratio means something only while both sides ask the server for the same work, so a
  // change to one needs a matching change to the other.
  JsonWriter body;
  body.begin_object()
      .field("cache_prompt", true)
      .field("n_predict", 24)
      .field("prompt", runtime::BuildPrompt(request.CurrentText, request.ContextLines))
      .key("stop")
      .begin_array()
      .value("<|im_end|>")
      .end_array()
      .field("temperature", 0)
      .end_object();
  const std::vector<std::string> curl_args{
      "curl",          "-s",       "-X",
      "POST",          "-H",       "Content-Type: application/json",
      "--data-binary", body.str(), base + "/completion"};
  std::vector<double> client_ms, curl_ms;
  const int rounds = 30;
  // Taking turns within each round spreads any drift in machine load over both sides. The loop
  // runs 33 times and keeps rounds 3 to 32, which gives the 30 samples.
  for (int i = 0; i < rounds + 3; ++i) {
    auto t0 = Clock::now();
    auto result = client->Translate(Context::background(), request);
    auto t1 = Clock::now();
    // This time includes starting curl and waiting for it to exit, since run_quietly returns only
    // after the process ends.
    int rc = bench::run_quietly(curl_args);
    auto t2 = Clock::now();
    if (!result || rc != 0) {
      std::fprintf(stderr, "request failed\n");
      return 1;
    }
    if (i >= 3) {  // the first rounds warm both paths
      client_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      curl_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  (*child)->kill();
  (void)(*child)->wait();
  double c = median(client_ms);
  double k = median(curl_ms);
  std::printf("translation through LlamaClient: median %.2f ms (%d requests)\n", c, rounds);
  std::printf("same request with the curl command: median %.2f ms (%d requests)\n", k, rounds);
  std::printf("ratio client/curl: %.3f (target: at most 1)\n", c / k);
  return 0;
}
