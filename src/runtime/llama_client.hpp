// The translator that talks to a running llama-server over HTTP: one POST /completion
// per cue, GET /health for the health record, and a background warm-up of the next
// cue's prompt prefix (at most one warm-up request in flight per client; the newest
// waiting prefix wins). It neither starts nor stops the server.
//
// Safe for concurrent use: no lock is held across a network call. `mu` guards
// LastError; `prefillMu` guards the warm-up state.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "runtime/contract.hpp"
#include "util/http_client.hpp"

namespace kestrova::runtime {

class LlamaClient : public Translator,
                    public NextPrefiller,
                    public std::enable_shared_from_this<LlamaClient> {
 public:
  // BaseURL without its trailing "/"s, a 10-second HTTP client, ModelReady true.
  static std::shared_ptr<LlamaClient> NewLlamaClientWithBackend(std::string baseURL, bool owned,
                                                                std::string backendKind,
                                                                Profile profile);
  // The same with the backend kind "llama.cpp".
  static std::shared_ptr<LlamaClient> NewLlamaClient(std::string baseURL, bool owned,
                                                     Profile profile);
  ~LlamaClient() override;

  ::kestrova::runtime::Health Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  void PrefillNext(const TranslateRequest& request) override;

  // Text of the last recorded translation failure; empty until the first one.
  std::string LastError() const;

  const std::string BaseURL;
  const Profile profile;
  const bool ModelReady = true;
  const bool Owned;
  const std::string BackendKind;
  // Used for translations and health checks; its time limit (10 s) may be changed
  // before the client is shared.
  HttpClient HTTPClient;

 private:
  LlamaClient(std::string baseURL, bool owned, std::string backendKind, Profile profile);
  void setLastError(std::string text);

  // The warm-up state, shared with the warm-up task so that it outlives neither.
  struct PrefillState;
  static void runPrefills(std::shared_ptr<PrefillState> state);
  static void prefill(PrefillState& state, const std::string& prefix);

  mutable std::shared_mutex mu;
  std::string lastError_;
  std::shared_ptr<PrefillState> prefillState_;
};

}  // namespace kestrova::runtime
