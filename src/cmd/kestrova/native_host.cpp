// `kestrova native-host`: what the browser runs when the extension connects. Serves
// one browser connection over standard input and output.
#include <thread>

#include "cmd/kestrova/app.hpp"
#include "cmd/kestrova/model_management.hpp"
#include "cmd/kestrova/model_selection.hpp"
#include "cmd/kestrova/translator_assembly.hpp"
#include "nativehost/host.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/translators.hpp"
#include "session/service.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

Result<void> nativeHost(const Args& args) {
  FlagSet flags("native-host");
  BackendFlags backend = addBackendFlags(flags);
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto manifest = loadManifest();
  if (!manifest) {
    return fail(Error::wrap("load model manifest", manifest.error()));
  }
  const ModelSelection selection = readModelSelection(*manifest);
  if (!selection.problem.empty()) {
    writeNativeHostError(Error(selection.problem));
  }
  const std::string& channel = selection.channel;
  const model::Entry* entry = manifest->Entry(channel);
  if (entry == nullptr) {
    return fail("model channel " + quote(channel) + " is missing from the manifest");
  }
  auto path = managedModelPath(entry->Path);
  if (!path) {
    return fail(path.error());
  }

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
  runtime::Profile profile = runtime::DefaultProfile();
  profile.ModelPath = *path;
  profile.ModelID = entry->ID;
  profile.ModelVersion = entry->Version;
  profile.CacheReuse = std::nullopt;
  auto loading = runtime::LoadingTranslator::NewLoadingTranslator(profile);

  // The build thread owns what it builds: the llama-server it starts lives until the
  // command's context ends.
  std::thread build([&, model_path = *path, id = entry->ID, version = entry->Version] {
    // A llama-server that stops is started again; what happened goes to the log.
    auto built =
        buildTranslator(ctx, backend.fake_backend, backend.backend_url, model_path, backend.backend,
                        id, version, [](const Error& event) { writeNativeHostError(event); });
    if (!built) {
      loading->SetError(built.error());
      return;
    }
    loading->SetReady(built->translator);
    ctx.wait();
  });

  auto service = session::Service::NewService(loading, profile);
  auto manager = newModelManager(*manifest);
  nativehost::Config config;
  config.DefaultContextLines = profile.SubtitleContextLines;
  config.IdleTimeout = std::chrono::minutes(30);
  config.ModelChannel = channel;
  config.ModelID = profile.ModelID;
  config.SelectModel = [manager](const std::string& c) { return manager->selectModel(c); };
  config.ListModels = [manager] { return manager->list(); };
  config.DownloadModel = [manager](const Context& c, const std::string& wanted) {
    return manager->downloadModel(c, wanted);
  };
  config.RemoveModel = [manager](const std::string& c) { return manager->removeModel(c); };
  config.LegacyModels = [manager] { return manager->legacy(); };
  config.PruneLegacyModels = [manager]() -> Result<nativehost::LegacyInfo> {
    auto [removed, failure] = manager->pruneLegacy();
    if (failure) {
      return fail(*failure);
    }
    return removed;
  };
  auto host = nativehost::Host::New(config, service);
  nativehost::FileOutput output(std::move(*frames));
  Result<void> served = host->Serve(ctx, std::make_shared<nativehost::StandardInput>(), output);

  ctx.cancel();
  build.join();
  return served;
}

}  // namespace kestrova::cmd
