// Inference servers the user already runs, used instead of a llama-server that
// Kestrova starts: a llama-server (its native API, so prompts are warmed), or any
// server with OpenAI-compatible chat completions (/v1/chat/completions, /v1/models:
// Ollama, vLLM, LM Studio, llama-server). Only https:// addresses, or http:// to this
// machine, are used; an API key travels as a bearer token and is never logged.
//
// Such a server batches what it is sent at once: the client holds no lock across a
// request, so the front doors' concurrent cues reach it together.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/contract.hpp"
#include "runtime/prompt.hpp"
#include "util/http_client.hpp"

namespace kestrova::runtime {

enum class RemoteAPI { llama_server, openai };
// "llama-server", "openai".
std::string_view to_string(RemoteAPI api);
Result<RemoteAPI> parse_remote_api(std::string_view text);

struct RemoteBackend {
  std::string url;  // base address: no trailing "/" or "/v1"
  RemoteAPI api = RemoteAPI::openai;
  std::string model;  // empty: the server's own
  std::string api_key;
};

// The base address of a URL as the user gives it ("http://host:8080/v1/" becomes
// "http://host:8080"), after the check that it may be used.
Result<std::string> remote_base_url(std::string_view url);

// What a server is: its API, the models it lists, and the model to use.
struct RemoteProbe {
  RemoteAPI api = RemoteAPI::openai;
  std::vector<std::string> models;
  std::string model;  // the one asked for, or the only one listed; empty for llama-server
};

// Asks the server for its models (GET /v1/models) and whether it is a llama-server
// (GET /props). Each failure is one line that says what to do: unreachable, a refused
// key (401/403), not an OpenAI-compatible server, a model it does not list, several
// models and none chosen.
Result<RemoteProbe> probe_remote_backend(const Context& ctx, const RemoteBackend& backend,
                                         std::string_view key_variable = {});

// The model id that names a server's translations (and so keys their cache): the model
// asked for, else the server's address (a llama-server serves the one it loaded).
std::string remote_model_id(const RemoteBackend& backend);
inline constexpr std::string_view kRemoteModelVersion = "remote";

// A translator for the server: a LlamaClient for a llama-server, a chat-completions
// client otherwise.
std::shared_ptr<Translator> new_remote_translator(const RemoteBackend& backend, Profile profile);

// The chat-completions translator: one POST /v1/chat/completions per cue, GET
// /v1/models for health.
class ChatCompletionsClient : public Translator {
 public:
  ChatCompletionsClient(RemoteBackend backend, Profile profile);
  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;

 private:
  void set_last_error(std::string text);
  std::string last_error() const;

  const RemoteBackend backend_;
  const Profile profile_;
  const PromptFormat format_;
  HttpHeaders headers_;
  HttpClient client_;
  mutable std::mutex mu_;  // guards last_error_
  std::string last_error_;
};

}  // namespace kestrova::runtime
