// The translator that talks to a running llama-server over HTTP: one POST /completion
// per cue, GET /health for the health record, and a background warm-up of the next
// cue's prompt prefix (at most one warm-up request in flight per client; the newest
// waiting prefix wins; a prefix the server was just warmed with is not sent again). It
// neither starts nor stops the server.
//
// The profile's prompt format decides the prompt: "subtitle-v1" is built here;
// "chat-v1" messages are rendered by the server's /apply-template with the model's own
// chat template, so that any chat model gets the prompt it was trained on. A warm-up
// prefix of "chat-v1" is what two renders of the next cue with different lines share,
// which is byte for byte the start of the next cue's prompt.
//
// Safe for concurrent use: no lock is held across a network call. `mu_` guards
// LastError; `prefill_mu_` guards the warm-up state. Warm-ups run on one thread that
// the client starts at its first warm-up and owns: destroying the client cancels a
// warm-up in flight and joins that thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/contract.hpp"
#include "runtime/prompt.hpp"
#include "util/http_client.hpp"

namespace kestrova::runtime {

// Who started the llama-server a client talks to: this program (it reports the
// backend as owned and stops it at the end) or someone outside it.
enum class ServerOwner { kestrova, outside };

struct LlamaClientOptions {
  std::string base_url;  // trailing "/"s are dropped
  ServerOwner owner = ServerOwner::outside;
  std::string backend_kind = "llama.cpp";
  Profile profile;
  std::string api_key;  // sent as a bearer token when set (a server started with --api-key)
};

// ": " and the message of a server's error answer ({"error":{"message":...}} as
// llama-server and OpenAI-compatible servers write it, or a short plain text), cut to
// an excerpt; nothing when it has none.
std::string server_error_message(std::string_view body);

class LlamaClient : public Translator {
 public:
  static std::shared_ptr<LlamaClient> New(LlamaClientOptions options);
  // BaseURL without its trailing "/"s, a 10-second HTTP client.
  static std::shared_ptr<LlamaClient> NewLlamaClientWithBackend(std::string base_url,
                                                                ServerOwner owner,
                                                                std::string backend_kind,
                                                                Profile profile);
  // The same with the backend kind "llama.cpp".
  static std::shared_ptr<LlamaClient> NewLlamaClient(std::string base_url, ServerOwner owner,
                                                     Profile profile);
  ~LlamaClient() override;

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  void PrefillNext(const TranslateRequest& request) override;
  // Warms the server with what every cue's prompt starts with (for "chat-v1" the system
  // turn and the start of the user's: hundreds of tokens with some tokenizers), so that
  // the first cue does not pay for it. Returns at once; does nothing for "subtitle-v1",
  // whose common start is a few tokens.
  void warm_prompt_start();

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
  explicit LlamaClient(LlamaClientOptions options);
  void setLastError(std::string text);
  // The prompt of a cue: built here, or rendered by the server. A failure is already
  // the coded error of a translation (and recorded as the last error).
  Result<std::string> prompt_for(const Context& ctx, const TranslateRequest& request);
  // The server's rendering of messages through the model's chat template.
  Result<std::string> render(const Context& ctx, HttpClient& client,
                             const std::vector<ChatMessage>& messages);
  // What every cue after one with these context lines starts with.
  std::optional<std::string> chat_prefix(const std::vector<std::string>& context);
  // What every cue with context starts with.
  std::optional<std::string> chat_start_prefix();

  // The body of the warm-up thread: sends the newest waiting prefix, one at a time,
  // until the client ends.
  void runPrefills();
  // Sends one warm-up; whether the server answered it with success.
  bool prefill(const std::string& prefix);

  mutable std::shared_mutex mu_;  // guards last_error_
  std::string last_error_;

  std::mutex prefill_mu_;  // guards the four fields below
  std::condition_variable prefill_wake_;
  std::condition_variable prefill_idle_;
  // The newest warm-up waiting to be sent, by its key (the prefix itself, or for
  // "chat-v1" the context lines it is rendered from); empty: none.
  std::string prefill_pending_;
  std::vector<std::string> prefill_pending_context_;
  // The prefix of the last warm-up sent (or in flight) with no translation sent since:
  // the server's prompt cache already holds it, so the same prefix is not sent again.
  std::string prefill_loaded_;
  bool prefill_sending_ = false;
  bool prefill_stopping_ = false;
  // Warm-ups have their own 120-second limit and no link to any request; the client's
  // end cancels a warm-up still in flight.
  HttpClient prefill_client_;
  const std::string completion_url_;
  const PromptFormat format_;
  const HttpHeaders headers_;  // Content-Type, and the bearer token when there is one
  const Context prefill_lifetime_ = Context::background().with_cancel();
  std::thread prefill_thread_;  // started by the first warm-up; joined by the destructor
};

}  // namespace kestrova::runtime
