// `kestrova native-host`: what the browser runs when the extension connects. Serves
// one browser connection over standard input and output.
#include <thread>

#include "cmd/kestrova/app.hpp"
#include "nativehost/host.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/assembly.hpp"
#include "runtime/remote.hpp"
#include "runtime/translators.hpp"
#include "session/service.hpp"
#include "store/model_files.hpp"
#include "store/model_store.hpp"
#include "store/user_models.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

Result<void> nativeHost(const Args& args) {
  FlagSet flags("native-host");
  BackendFlags backend = addBackendFlags(flags);
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto chosen = store::chooseModel();
  if (!chosen) {
    return fail(chosen.error());
  }
  for (const std::string& problem : chosen->problems) {
    writeNativeHostError(Error(problem));
  }
  const model::Entry& entry = chosen->entry;
  const std::string& path = chosen->path;

  // Started now, not by the first request: a request never depends on a new thread,
  // and a host whose requests could never time out does not start.
  if (auto timer = start_deadline_timer(); !timer) {
    return timer;
  }
  // A browser that goes away closes the pipe: the next write then fails, and the
  // failure ends serving and is logged, instead of a signal ending the process.
  platform::platformIgnoreBrokenPipe();

  // Standard output carries response frames and nothing else: the frames get an
  // output of their own, and whatever else writes to standard output (a library, a
  // stray print) lands on standard error instead.
  auto frames = platform::ReserveFrameOutput();
  if (!frames) {
    return fail(frames.error());
  }

  Context ctx = Context::background().with_cancel();
  // A server the user chose with `backend set` replaces the llama-server of the selected
  // model. A setting that cannot be used is told by health and translate answers (and
  // the log), while the model messages keep working.
  auto configured = configured_backend(backend, false);
  if (!configured) {
    writeNativeHostError(configured.error());
  }
  const store::ConfiguredBackend* remote =
      configured && *configured ? &configured->value() : nullptr;
  auto format = runtime::ParsePromptFormat(remote != nullptr ? remote->prompt : entry.Prompt);
  if (!format) {
    return fail(
        Error::wrap(remote != nullptr ? std::string("backend.json") : "model " + quote(entry.Name),
                    format.error()));
  }
  runtime::Profile profile = runtime::ProfileForFormat(*format);
  profile.ModelPath = path;
  profile.ModelID = entry.ID;
  profile.ModelVersion = entry.Version;
  if (remote != nullptr) {
    profile.ModelPath.clear();
    profile.ModelID = runtime::RemoteModelID(remote->backend);
    profile.ModelVersion = runtime::kRemoteModelVersion;
  }
  profile.CacheReuse = std::nullopt;
  auto loading = runtime::LoadingTranslator::NewLoadingTranslator(profile);

  // The build thread owns what it builds: the llama-server it starts lives until the
  // command's context ends.
  std::thread build([&, model_path = path, id = entry.ID, version = entry.Version,
                     prompt = std::string(to_string(*format))] {
    if (!configured) {
      loading->SetError(configured.error());
      return;
    }
    // A missing model file is said at once (health names it), instead of a llama-server
    // that fails to start three times.
    if (remote == nullptr && !backend.fake_backend && backend.backend_url.empty()) {
      auto file = platform::StatPath(model_path);
      if (file && file->kind == platform::FileKind::missing) {
        loading->SetError(Error("the model file " + model_path +
                                " is missing: download the model in the options, or choose "
                                "another"));
        return;
      }
    }
    // A llama-server that stops is started again; what happened goes to the log.
    auto built = runtime::buildTranslator(
        ctx, {.fake = backend.fake_backend,
              .backendURL = backend.backend_url,
              .modelPath = model_path,
              .backendWord = backend.backend,
              .modelID = id,
              .modelVersion = version,
              .promptFormat = prompt,
              .remote = remote != nullptr ? std::optional(remote->backend) : std::nullopt,
              .report = [](const Error& e) { writeNativeHostError(e); }});
    if (!built) {
      loading->SetError(built.error());
      return;
    }
    loading->SetReady(built->translator);
    ctx.wait();
  });

  // Translations made before, by this host or another Kestrova process, are answered
  // from the store on disk.
  auto translation_store = open_translation_store(backend.fake_backend, backend.backend_url,
                                                  [](const Error& e) { writeNativeHostError(e); });
  auto service = session::Service::NewService(loading, profile, translation_store);
  nativehost::Config config;
  config.DefaultContextLines = profile.SubtitleContextLines;
  config.IdleTimeout = std::chrono::minutes(30);
  config.ModelChannel = entry.Channel;
  config.ModelID = profile.ModelID;
  auto host =
      nativehost::Host::New(config, service, std::make_shared<store::ModelStore>(chosen->builtin));
  nativehost::FileOutput output(std::move(*frames));
  Result<void> served = host->Serve(ctx, std::make_shared<nativehost::StandardInput>(), output);

  ctx.cancel();
  build.join();
  return served;
}

}  // namespace kestrova::cmd
