// `kestrova native-host`: what the browser runs when the extension connects. Serves
// one browser connection over standard input and output.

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
#include "store/translator_choice.hpp"
#include "store/user_models.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

Result<void> nativeHost(const Args& args) {
  FlagSet flags("native-host");
  BackendFlags backend = addBackendFlags(flags);
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // What it translates with: chosen as every front door chooses it.
  auto choice = store::choose_translator({.model = backend.model,
                                          .fake = backend.fake_backend,
                                          .backend_url = backend.backend_url,
                                          .backend_word = backend.backend});
  if (!choice) {
    return fail(choice.error());
  }
  for (const std::string& problem : choice->problems) {
    writeNativeHostError(Error(problem));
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
  auto frames = platform::reserve_frame_output();
  if (!frames) {
    return fail(frames.error());
  }

  Context ctx = Context::background().with_cancel();
  runtime::Profile profile = runtime::profile_for_format(choice->options.prompt);
  profile.ModelPath = choice->options.modelPath;
  profile.ModelID = choice->entry.ID;
  profile.ModelVersion = choice->entry.Version;
  profile.CacheReuse = std::nullopt;
  auto loading = runtime::LoadingTranslator::NewLoadingTranslator(profile);

  // What cannot be used (a missing model or runtime, a damaged backend setting) is told
  // by health and translate answers (and the log), while the model messages keep
  // working.
  runtime::TranslatorOptions options = choice->options;
  options.report = [](const Error& e) { writeNativeHostError(e); };
  std::optional<Error> unusable;
  if (choice->unusable) {
    writeNativeHostError(choice->unusable->error);
    unusable = choice->unusable->error;
  }
  runtime::BackgroundBuild build(ctx, std::move(options), loading, std::move(unusable));

  // Translations made before, by this host or another Kestrova process, are answered
  // from the store on disk.
  auto translation_store = open_translation_store(backend.fake_backend, backend.backend_url,
                                                  [](const Error& e) { writeNativeHostError(e); });
  auto service = session::Service::NewService(loading, profile, translation_store);
  nativehost::Config config;
  config.DefaultContextLines = profile.SubtitleContextLines;
  config.IdleTimeout = std::chrono::minutes(30);
  config.ModelChannel = choice->channel;
  config.ModelID = profile.ModelID;
  auto host =
      nativehost::Host::New(config, service, std::make_shared<store::ModelStore>(choice->builtin));
  nativehost::FileOutput output(std::move(*frames));
  Result<void> served = host->Serve(ctx, std::make_shared<nativehost::StandardInput>(), output);

  ctx.cancel();  // and `build`, as it goes, ends the build or what it built
  return served;
}

}  // namespace kestrova::cmd
