/*
 * Builds the translator and the profile that describes it from one of three sources, tried in a
 * fixed order: the fake one, a given server URL, then a llama.cpp server started here. For the
 * last, runtime candidates are tried in the order discovered and the first that starts is adopted
 * by a supervisor. If none starts, their errors are returned together.
 */
#include "cmd/kestrova/translator_assembly.hpp"

#include "cmd/kestrova/model_selection.hpp"
#include "runtime/backend.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/translators.hpp"

namespace kestrova::cmd {

using namespace std::chrono_literals;

Result<BuiltTranslator> buildTranslator(const Context& ctx, bool fake,
                                        const std::string& backendURL, const std::string& modelPath,
                                        const std::string& backendWord, const std::string& modelID,
                                        const std::string& modelVersion,
                                        const std::function<void(const Error&)>& report) {
  BuiltTranslator built;
  built.profile = runtime::DefaultProfile();
  if (!modelID.empty()) {
    built.profile.ModelID = modelID;
  }
  if (!modelVersion.empty()) {
    built.profile.ModelVersion = modelVersion;
  }
  // Resolved before the sources part ways, so the fake and external profiles carry the path too.
  built.profile.ModelPath = resolveModelPath(modelPath);

  if (fake) {
    built.translator =
        std::make_shared<runtime::StaticTranslator>(built.profile, "我馬上回來。", true);
    return built;
  }
  if (!backendURL.empty()) {
    built.translator = runtime::LlamaClient::NewLlamaClientWithBackend(
        backendURL, false, "llama.cpp-external", built.profile);
    return built;
  }
  auto mode = runtime::ParseBackendMode(backendWord);
  if (!mode) {
    return fail(mode.error());
  }
  auto candidates = runtime::DiscoverRuntimeCandidates(*mode);
  if (!candidates) {
    return fail(candidates.error());
  }
  std::vector<Error> failures;
  for (const runtime::RuntimeCandidate& candidate : *candidates) {
    // A fresh copy for each candidate: the zero GPU layers set for a cpu attempt must not carry
    // over to the next one.
    runtime::Profile profile = built.profile;
    if (candidate.Backend == "cpu") {
      profile.GPULayers = 0;
    }
    // Failing to get a port ends the whole search, unlike a server that does not start, which only
    // moves it on to the next candidate.
    auto port = runtime::AllocateLocalPort();
    if (!port) {
      return fail(port.error());
    }
    runtime::LlamaServerCommand command{candidate.Path, profile.ModelPath, "127.0.0.1", *port,
                                        profile};
    auto server = runtime::StartManagedBackend(ctx, 60s, command);
    if (server) {
      const std::string kind = "llama.cpp-" + candidate.Backend;
      // The client must be made before the server is moved into the supervisor below, since it
      // reads BaseURL from it.
      auto client =
          runtime::LlamaClient::NewLlamaClientWithBackend((*server)->BaseURL, true, kind, profile);
      built.supervisor = runtime::SupervisedServer::Adopt(
          ctx, std::move(*server), std::move(client),
          {.command = command, .backendKind = kind, .report = report});
      // The supervisor is itself the translator, so both fields share one object.
      built.translator = built.supervisor;
      // Hands back the profile the server was really started with, including any change to its GPU
      // layers.
      built.profile = profile;
      return built;
    }
    failures.push_back(Error::wrap(candidate.Backend + " runtime", server.error()));
  }
  return fail(Error::join(std::move(failures)));
}

}  // namespace kestrova::cmd
