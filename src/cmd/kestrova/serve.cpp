// `kestrova serve`: the local HTTP API on 127.0.0.1 until the process is asked to stop.
#include <algorithm>
#include <mutex>

#include "cmd/kestrova/app.hpp"
#include "config/version.hpp"
#include "platform/platform.hpp"
#include "platform/stop_signals.hpp"
#include "runtime/assembly.hpp"
#include "server/server.hpp"
#include "session/service.hpp"
#include "store/translator_choice.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> pieces;
  if (trim_space(text).empty()) {
    return pieces;
  }
  for (std::string_view piece : split(text, ",")) {
    std::string_view trimmed = trim_space(piece);
    if (!trimmed.empty()) {
      pieces.emplace_back(trimmed);
    }
  }
  return pieces;
}

namespace {

// What a stop request (SIGINT, SIGTERM) ends: the translator build while it runs, then
// the HTTP server. Shared with the thread that waits for the request.
struct StopState {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  Context build = Context::background().with_cancel();
  std::shared_ptr<server::HttpServer> http;  // guarded by mu; set once serving starts

  void request_stop() {
    std::shared_ptr<server::HttpServer> running;
    {
      std::lock_guard lock(mu);
      stopped = true;
      running = http;
    }
    build.cancel();
    if (running) {
      running->shutdown();
    }
  }
  bool was_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

// The HTTP API's settings: the bearer token, the origins allowed besides the
// extension's, and the limits of a request.
server::Config api_config(const std::string& token, const std::string& allow_origin,
                          const runtime::Profile& profile) {
  server::Config config;
  config.Token = token;
  config.AllowedOrigins = splitCSV(allow_origin);
  config.MaxBodyBytes = 32768;
  config.MaxTextBytes = 4096;
  config.DefaultContextLines = profile.SubtitleContextLines;
  config.RequestTimeout = std::chrono::seconds(10);
  config.ModelID = profile.ModelID;
  return config;
}

}  // namespace

Result<void> serve(const Args& args) {
  FlagSet flags("serve");
  const std::string& host = flags.add_string("host", "127.0.0.1", "helper bind host");
  const std::int64_t& port = flags.add_int("port", 8765, "helper bind port");
  const std::string& token =
      flags.add_string("token", KESTROVA_DEFAULT_TOKEN, "local bearer token");
  const std::string& allow_origin =
      flags.add_string("allow-origin", "", "comma-separated allowed origins");
  BackendFlags backend = addBackendFlags(flags);
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  if (host != "127.0.0.1") {
    return fail("refusing to bind to " + host + "; helper binds to 127.0.0.1 by default");
  }
  if (port < 0 || port > 65535) {
    return fail(strformat("invalid port %lld: use 0 to 65535 (0 picks a free port)",
                          static_cast<long long>(port)));
  }

  // A client that hangs up mid-answer is an error on its connection, not a signal.
  platform::platformIgnoreBrokenPipe();
  // Started now (with the stop signals blocked, as every thread must be), not by the
  // first request: a request never depends on starting a thread, and a server whose
  // requests could never time out does not start.
  platform::platformBlockStopSignals();
  if (auto timer = start_deadline_timer(); !timer) {
    return timer;
  }
  // A stop request is waited for until serve ends, whichever way it ends.
  auto stop = std::make_shared<StopState>();
  auto signals = platform::StopSignalWatcher::start([stop] { stop->request_stop(); });
  if (!signals) {
    return fail(signals.error());
  }

  // What it translates with, chosen as every front door chooses it; what is missing is
  // said now, before any llama-server starts.
  auto choice = choose_usable_translator({.model = backend.model,
                                          .fake = backend.fake_backend,
                                          .backend_url = backend.backend_url,
                                          .backend_word = backend.backend});
  if (!choice) {
    return fail(choice.error());
  }
  runtime::TranslatorOptions translator = choice->options;
  // A llama-server that stops is started again; what happened is told on standard error.
  translator.report = [](const Error& event) { say(event.message()); };
  auto built = runtime::buildTranslator(stop->build, translator);
  if (!built) {
    if (stop->was_stopped()) {
      return {};
    }
    return fail(built.error());
  }
  auto translation_store = open_translation_store(backend.fake_backend, backend.backend_url,
                                                  [](const Error& event) { say(event.message()); });
  auto service = session::Service::NewService(built->translator, built->profile, translation_store);
  auto api = server::Server::New(api_config(token, allow_origin, built->profile), service);

  auto listener = server::HttpServer::listen(host, static_cast<int>(port));
  if (!listener) {
    return fail(listener.error());
  }
  std::shared_ptr<server::HttpServer> http = std::move(*listener);
  {
    std::lock_guard lock(stop->mu);
    if (stop->stopped) {
      return {};
    }
    stop->http = http;
  }
  ui::output() << ui::Bold("kestrova " + std::string(HelperVersion)) << "  listening on http://"
               << http->address() << '\n';
  ui::output() << "  translating with " << choice->describe() << '\n';
  ui::output().flush();

  // Connections are capped well below the descriptors the process may open, so that a
  // local client holding many open never starves llama-server calls or the log.
  server::HttpServerOptions options = api->http_options();
  const std::size_t descriptors = platform::platformRaiseOpenFileLimit();
  options.max_connections = std::clamp<std::size_t>(descriptors / 2, 16, 4096);
  return http->Serve(api->Handler(), options, api->fast_path());
}

}  // namespace kestrova::cmd
