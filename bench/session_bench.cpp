// Cost of answering a repeated cue from the session cache, key computation included,
// beside the cost of the key alone.
#include <benchmark/benchmark.h>

#include "session/service.hpp"

namespace {

using namespace kestrova;

// Answers at once with a fixed result and no backend, so that the timings show the cost of the
// service and not of a translation.
class ConstantTranslator : public runtime::Translator {
 public:
  runtime::HealthRecord Health(const Context&) override { return {}; }
  Result<runtime::TranslateResult> Translate(const Context&,
                                             const runtime::TranslateRequest&) override {
    return runtime::TranslateResult{"\u6211\u99ac\u4e0a\u56de\u4f86\u3002", runtime::CacheUse::none,
                                    false, "m"};
  }
};

// Both benchmarks take their request from here, so the key is computed over identical fields and
// the two times can be compared.
runtime::TranslateRequest typical_cue() {
  runtime::TranslateRequest r;
  r.SessionID = "tab-17-track-2";
  r.CueID = "cue-0412";
  r.CueSequence = 412;
  r.CurrentText = "I'll be right back, don't go anywhere.";
  r.ContextLines = {"Where are you going?"};
  r.ContextLimit = 1;
  r.SourceLanguage = "en";
  r.TargetLanguage = "zh-Hant";
  return r;
}

// The untimed call before the loop puts the answer in the cache, so the loop measures repeats
// only. DoNotOptimize stops the compiler from dropping a result that nothing reads.
void bm_cache_hit(benchmark::State& state) {
  auto service = session::Service::NewService(std::make_shared<ConstantTranslator>(),
                                              runtime::DefaultProfile());
  auto request = typical_cue();
  Context ctx = Context::background();
  (void)service->Translate(ctx, request);
  for (auto _ : state) {
    auto result = service->Translate(ctx, request);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(bm_cache_hit);

// No translation is requested here. Subtracting this time from that of bm_cache_hit leaves roughly
// what the rest of a hit costs.
void bm_cache_key(benchmark::State& state) {
  auto service = session::Service::NewService(std::make_shared<ConstantTranslator>(),
                                              runtime::DefaultProfile());
  auto request = typical_cue();
  for (auto _ : state) {
    auto key = service->cacheKey(request);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(bm_cache_key);

}  // namespace

BENCHMARK_MAIN();
