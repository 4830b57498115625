#include "runtime/supervisor.hpp"

#include "config/version.hpp"

namespace kestrova::runtime {

Error ErrBackendFailed(const std::string& why) {
  return CodedError("backend_failed",
                    "llama-server stopped and could not be started again: " + why + ".", 503);
}

namespace {

// What a stopped server's exit and last words were.
Error stopped_error(const ManagedBackend& server) {
  std::string text = "llama-server stopped";
  if (auto exit = server.ExitResult(); exit && !*exit) {
    text += ": " + exit->error().message();
  }
  if (std::string said = server.OutputTail(); !said.empty()) {
    text += ": " + said;
  }
  return Error(text);
}

}  // namespace

std::shared_ptr<SupervisedServer> SupervisedServer::Adopt(const Context& lifetime,
                                                          std::shared_ptr<ManagedBackend> server,
                                                          std::shared_ptr<LlamaClient> client,
                                                          Options options) {
  return std::shared_ptr<SupervisedServer>(new SupervisedServer(
      lifetime, Running{std::move(server), std::move(client)}, std::move(options)));
}

SupervisedServer::SupervisedServer(const Context& lifetime, Running first, Options options)
    : options_(std::move(options)),
      lifetime_(lifetime.with_cancel()),
      profile_(first.client->profile),
      running_(std::move(first)) {}

SupervisedServer::~SupervisedServer() {
  lifetime_.cancel();  // ends a start in progress
  std::thread restarter;
  {
    std::lock_guard lock(mu_);
    restarter = std::move(restarter_);
  }
  if (restarter.joinable()) {
    restarter.join();
  }
}

std::shared_ptr<ManagedBackend> SupervisedServer::server() const {
  std::lock_guard lock(mu_);
  return running_ && !running_->server->Exited() ? running_->server : nullptr;
}

Result<std::shared_ptr<LlamaClient>> SupervisedServer::client() {
  std::optional<Error> stopped;
  std::thread finished;
  Result<std::shared_ptr<LlamaClient>> outcome = fail(ErrModelLoading());
  {
    std::lock_guard lock(mu_);
    if (running_ && !running_->server->Exited()) {
      return running_->client;
    }
    if (running_) {
      stopped = stopped_error(*running_->server);
      running_.reset();
    }
    if (failedStarts_ >= kMaxFailedStarts) {
      outcome = fail(ErrBackendFailed(lastFailure_ ? lastFailure_->message() : "unknown"));
    } else if (!restarting_ && Clock::now() >= nextStartAt_ && !lifetime_.done()) {
      restarting_ = true;
      finished = std::move(restarter_);  // the previous restart has ended
      restarter_ = std::thread([this] { restart(); });
    }
  }
  if (finished.joinable()) {
    finished.join();
  }
  if (stopped && options_.report) {
    options_.report(*stopped);
  }
  return outcome;
}

void SupervisedServer::restart() {
  LlamaServerCommand command = options_.command;
  Result<std::shared_ptr<ManagedBackend>> started = fail("no free port");
  if (auto port = AllocateLocalPort()) {
    command.Port = *port;
    started = StartManagedBackend(lifetime_, options_.startLimit, command);
  } else {
    started = fail(port.error());
  }
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    restarting_ = false;
    if (started) {
      running_ = Running{*started, LlamaClient::NewLlamaClientWithBackend(
                                       (*started)->BaseURL, ServerOwner::kestrova,
                                       options_.backendKind, profile_)};
      failedStarts_ = 0;
      lastFailure_.reset();
    } else if (!lifetime_.done()) {
      ++failedStarts_;
      lastFailure_ = started.error();
      failure = started.error();
      nextStartAt_ = Clock::now() + options_.firstPause * (1 << (failedStarts_ - 1));
    }
  }
  if (failure && options_.report) {
    options_.report(Error::wrap("start llama-server again", *failure));
  }
}

HealthRecord SupervisedServer::Health(const Context& ctx) {
  std::shared_ptr<LlamaClient> current;
  bool restarting = false;
  std::optional<Error> failed;
  {
    std::lock_guard lock(mu_);
    if (running_ && !running_->server->Exited()) {
      current = running_->client;
    }
    restarting = restarting_ || failedStarts_ < kMaxFailedStarts;
    failed = lastFailure_;
  }
  if (current) {
    return current->Health(ctx);
  }
  HealthRecord health;
  health.APIVersion = std::string(APIVersion);
  health.HelperVersion = std::string(HelperVersion);
  health.Backend = BackendState{options_.backendKind, false, true};
  health.Profile = profile_.Name;
  health.Loading = restarting;
  health.Model = ModelState{profile_.ModelID, profile_.ModelVersion,
                            restarting ? ModelStatus::loading : ModelStatus::error};
  health.LastError = failed ? failed->message() : "llama-server stopped; it is started again";
  return health;
}

Result<TranslateResult> SupervisedServer::Translate(const Context& ctx,
                                                    const TranslateRequest& request) {
  auto current = client();
  if (!current) {
    return fail(current.error());
  }
  auto translated = (*current)->Translate(ctx, request);
  if (!translated && !ctx.done()) {
    // The server died under this request: it is started again at once.
    std::shared_ptr<ManagedBackend> server;
    {
      std::lock_guard lock(mu_);
      if (running_ && running_->client == *current) {
        server = running_->server;
      }
    }
    if (server && server->Exited()) {
      auto again = client();
      return fail(again ? ErrModelLoading() : again.error());
    }
  }
  return translated;
}

void SupervisedServer::PrefillNext(const TranslateRequest& request) {
  std::shared_ptr<LlamaClient> current;
  {
    std::lock_guard lock(mu_);
    if (running_ && !running_->server->Exited()) {
      current = running_->client;
    }
  }
  if (current) {
    current->PrefillNext(request);
  }
}

}  // namespace kestrova::runtime
