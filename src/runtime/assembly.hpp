// Building the translator of a front door from the backend options: the in-process
// fake, a client of a llama-server the user runs (external), or a client of a
// llama-server the helper starts, supervises and owns (managed). Also the one way
// Kestrova starts a llama-server of its own for a caller (doctor's deep check, the
// benchmark): `start_owned_server`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/contract.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/process.hpp"
#include "runtime/prompt.hpp"
#include "runtime/remote.hpp"
#include "runtime/supervisor.hpp"
#include "util/context.hpp"

namespace kestrova::runtime {

// A started llama-server and the client that talks to it. The server is stopped
// (killed and waited for) when the last copy of `server` goes, or when the context it
// was started under ends.
struct OwnedServer {
  std::shared_ptr<ManagedBackend> server;
  std::shared_ptr<LlamaClient> client;
  LlamaServerCommand command;  // what it was started with
};

struct OwnedServerRequest {
  std::string runtimePath;                 // the llama-server to run
  BackendMode backend = BackendMode::cpu;  // cpu gets GPULayers 0
  std::string modelPath;
  Profile profile;  // ModelPath is set from model_path
  Duration start_limit = std::chrono::seconds(60);
};

// Starts llama-server on a free loopback port and waits until it is healthy (within the
// limit); the client's backend kind is "llama.cpp-<backend>".
Result<OwnedServer> start_owned_server(const Context& ctx, const OwnedServerRequest& request);

// The profile of a model in a prompt format: the default profile, and for "chat-v1"
// room for a chat model's answers and its template's turns (64 tokens out, a 2048-token
// context).
Profile profile_for_format(PromptFormat format);

// The design's `buildTranslator` options.
struct TranslatorOptions {
  bool fake = false;
  std::string backend_url;  // an external llama-server; wins over a managed one
  std::string modelPath;    // resolved by the caller (store::resolveModelPath)
  BackendMode backend = BackendMode::automatic;
  std::string model_id;  // empty: the default profile's
  std::string model_version;
  PromptFormat prompt = PromptFormat::subtitle_v1;
  std::string api_key;          // for backend_url: a bearer token, when the server wants one
  int slots = 1;                // requests a managed llama-server decodes together
  bool all_processors = false;  // a managed llama-server computes with every processor
  // A server the user runs and chose with "backend set"; wins over a managed one.
  std::optional<RemoteBackend> remote;
  // Told when a managed server stops and when starting it again fails.
  std::function<void(const Error&)> report;
};

// A built translator with what it owns: a llama-server that was started for it is
// supervised (started again when it stops) and stopped when the last owner of the
// translator goes away, or earlier when the context it was built under ends.
struct BuiltTranslator {
  std::shared_ptr<Translator> translator;
  Profile profile;
  std::shared_ptr<SupervisedServer> supervisor;  // empty unless one was started
};

// Blocks until the translator is ready (for a managed backend: started and healthy)
// or every way failed; stops early when the context ends. Managed candidates are tried
// in discovery order; a CPU runtime gets GPULayers 0.
Result<BuiltTranslator> buildTranslator(const Context& ctx, const TranslatorOptions& options);

class LoadingTranslator;

// Builds a translator on a thread of its own and hands it, or what kept it from being
// built, to `loading`; `unusable` (a missing model or runtime, a damaged backend
// setting) is handed on without building anything. The thread owns what it builds: a
// llama-server it starts lives until `ctx` ends or this object goes, whichever comes
// first; the destructor ends the build (or what it built) and waits for the thread.
class BackgroundBuild {
 public:
  BackgroundBuild(const Context& ctx, TranslatorOptions options,
                  std::shared_ptr<LoadingTranslator> loading, std::optional<Error> unusable);
  ~BackgroundBuild();
  BackgroundBuild(const BackgroundBuild&) = delete;
  BackgroundBuild& operator=(const BackgroundBuild&) = delete;

 private:
  Context ctx_;  // before `thread_`: the thread uses it
  std::thread thread_;
};

}  // namespace kestrova::runtime
