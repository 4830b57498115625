// The translator that talks to a running llama-server over HTTP: one POST /completion
// per cue, GET /health for the health record, and a background warm-up of the next
// cue's prompt prefix (at most one warm-up request in flight per client; the newest
// waiting prefix wins; a prefix the server was just warmed with is not sent again). It
// neither starts nor stops the server.
//
// Safe for concurrent use: no lock is held across a network call. `mu_` guards
// LastError; `prefillMu_` guards the warm-up state. Warm-ups run on one thread that
// the client starts at its first warm-up and owns: destroying the client cancels a
// warm-up in flight and joins that thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "runtime/contract.hpp"
#include "util/http_client.hpp"

namespace kestrova::runtime {

// Who started the llama-server a client talks to: this program (it reports the
// backend as owned and stops it at the end) or someone outside it.
enum class ServerOwner { kestrova, outside };

class LlamaClient : public Translator {
 public:
  // BaseURL without its trailing "/"s, a 10-second HTTP client.
  static std::shared_ptr<LlamaClient> NewLlamaClientWithBackend(std::string baseURL,
                                                                ServerOwner owner,
                                                                std::string backendKind,
                                                                Profile profile);
  // The same with the backend kind "llama.cpp".
  static std::shared_ptr<LlamaClient> NewLlamaClient(std::string baseURL, ServerOwner owner,
                                                     Profile profile);
  ~LlamaClient() override;

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  void PrefillNext(const TranslateRequest& request) override;

  // Text of the last recorded translation failure; empty until the first one.
  std::string LastError() const;

  // For tests: waits until no warm-up is waiting or being sent; returns whether that
  // happened within the limit.
  bool wait_prefills_idle(Duration limit);

  const std::string BaseURL;
  const Profile profile;
  const ServerOwner owner;
  const std::string BackendKind;
  // Used for translations and health checks; its time limit (10 s) may be changed
  // before the client is shared.
  HttpClient HTTPClient;

 private:
  LlamaClient(std::string baseURL, ServerOwner owner, std::string backendKind, Profile profile);
  void setLastError(std::string text);

  // The body of the warm-up thread: sends the newest waiting prefix, one at a time,
  // until the client ends.
  void runPrefills();
  // Sends one warm-up; whether the server answered it with success.
  bool prefill(const std::string& prefix);

  mutable std::shared_mutex mu_;  // guards lastError_
  std::string lastError_;

  std::mutex prefillMu_;  // guards the four fields below
  std::condition_variable prefillWake_;
  std::condition_variable prefillIdle_;
  std::string prefillPending_;  // the newest prefix waiting to be sent; empty: none
  // The prefix of the last warm-up sent (or in flight) with no translation sent since:
  // the server's prompt cache already holds it, so the same prefix is not sent again.
  std::string prefillLoaded_;
  bool prefillSending_ = false;
  bool prefillStopping_ = false;
  // Warm-ups have their own 120-second limit and no link to any request; the client's
  // end cancels a warm-up still in flight.
  HttpClient prefillClient_;
  const std::string completionURL_;
  const Context prefillLifetime_ = Context::background().with_cancel();
  std::thread prefillThread_;  // started by the first warm-up; joined by the destructor
};

}  // namespace kestrova::runtime
