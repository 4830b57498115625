#include "runtime/assembly.hpp"

#include <algorithm>

#include "runtime/backend.hpp"
#include "runtime/translators.hpp"

namespace kestrova::runtime {

Result<OwnedServer> start_owned_server(const Context& ctx, const OwnedServerRequest& request) {
  Profile profile = request.profile;
  profile.ModelPath = request.modelPath;
  if (request.backend == BackendMode::cpu) {
    profile.GPULayers = 0;
  }
  auto port = AllocateLocalPort();
  if (!port) {
    return fail(Error::wrap("could not allocate a local port", port.error()));
  }
  LlamaServerCommand command{request.runtimePath, request.modelPath, "127.0.0.1", *port, profile};
  auto server = StartManagedBackend(ctx, request.start_limit, command);
  if (!server) {
    return fail(server.error());
  }
  auto client = LlamaClient::NewLlamaClientWithBackend(
      (*server)->BaseURL, ServerOwner::kestrova,
      "llama.cpp-" + std::string(to_string(request.backend)), profile);
  return OwnedServer{std::move(*server), std::move(client), std::move(command)};
}

Profile profile_for_format(PromptFormat format) {
  Profile profile = DefaultProfile();
  profile.PromptTemplate = format;
  if (format == PromptFormat::chat_v1) {
    profile.NPredict = 64;
    profile.LlamaContext = 2048;
  }
  return profile;
}

Result<BuiltTranslator> buildTranslator(const Context& ctx, const TranslatorOptions& options) {
  BuiltTranslator built;
  built.profile = profile_for_format(options.prompt);
  if (!options.model_id.empty()) {
    built.profile.ModelID = options.model_id;
  }
  if (!options.model_version.empty()) {
    built.profile.ModelVersion = options.model_version;
  }
  built.profile.ModelPath = options.modelPath;
  built.profile.slots = std::max(1, options.slots);
  built.profile.all_processors = options.all_processors;

  if (options.fake) {
    built.translator = std::make_shared<StaticTranslator>(built.profile, "我馬上回來。", true);
    return built;
  }
  if (options.remote) {
    // The server's model names the translations (and so keys their cache).
    built.profile.ModelID = remote_model_id(*options.remote);
    built.profile.ModelVersion = kRemoteModelVersion;
    built.profile.ModelPath.clear();
    built.translator = new_remote_translator(*options.remote, built.profile);
    return built;
  }
  if (!options.backend_url.empty()) {
    built.translator = LlamaClient::New({.base_url = options.backend_url,
                                         .owner = ServerOwner::outside,
                                         .backend_kind = "llama.cpp-external",
                                         .profile = built.profile,
                                         .api_key = options.api_key});
    return built;
  }
  auto candidates = DiscoverRuntimeCandidates(options.backend);
  if (!candidates) {
    return fail(candidates.error());
  }
  std::vector<Error> failures;
  for (const RuntimeCandidate& candidate : *candidates) {
    auto owned = start_owned_server(ctx, {.runtimePath = candidate.Path,
                                          .backend = candidate.Backend,
                                          .modelPath = built.profile.ModelPath,
                                          .profile = built.profile});
    if (!owned) {
      if (owned.error().is(ErrorKind::canceled) && ctx.done()) {
        return fail(owned.error());
      }
      failures.push_back(
          Error::wrap(std::string(to_string(candidate.Backend)) + " runtime", owned.error()));
      continue;
    }
    built.profile = owned->client->profile;
    // The first cue should not pay for the prompt's long fixed start.
    owned->client->warm_prompt_start();
    built.supervisor = SupervisedServer::adopt(ctx, std::move(owned->server), owned->client,
                                               {.command = owned->command,
                                                .backend_kind = owned->client->BackendKind,
                                                .report = options.report});
    built.translator = built.supervisor;
    return built;
  }
  return fail(Error::join(std::move(failures)));
}

BackgroundBuild::BackgroundBuild(const Context& ctx, TranslatorOptions options,
                                 std::shared_ptr<LoadingTranslator> loading,
                                 std::optional<Error> unusable)
    : ctx_(ctx.with_cancel()),
      thread_([ctx = ctx_, options = std::move(options), loading = std::move(loading),
               unusable = std::move(unusable)] {
        if (unusable) {
          loading->SetError(*unusable);
          return;
        }
        // A llama-server that stops is started again; `options.report` tells of it.
        auto built = buildTranslator(ctx, options);
        if (!built) {
          loading->SetError(built.error());
          return;
        }
        loading->SetReady(built->translator);
        ctx.wait();
      }) {}

BackgroundBuild::~BackgroundBuild() {
  ctx_.cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace kestrova::runtime
