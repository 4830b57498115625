/*
 * Keeps a llama-server available by replacing it on demand: nothing here watches the process, and
 * a stop is noticed when a request asks client() for a connection. That call retires the dead
 * server and launches restart() on its own thread, then answers at once instead of waiting. The
 * restart stores either a new server with its client or a failure count and the earliest time for
 * the next try. Health and PrefillNext look at the same state but never start anything.
 */
#include "runtime/supervisor.hpp"

#include "config/version.hpp"

namespace kestrova::runtime {

Error err_backend_failed(const std::string& why) {
  return CodedError("backend_failed",
                    "llama-server stopped and could not be started again: " + why + ".", 503);
}

namespace {

// What a stopped server's exit and last words were.
Error stopped_error(const ManagedBackend& server) {
  std::string text = "llama-server stopped";
  // An exit adds text only if its result is known and is an error; a clean exit leaves just the
  // output tail, if there is one.
  if (auto exit = server.exit_result(); exit && !*exit) {
    text += ": " + exit->error().message();
  }
  if (std::string said = server.output_tail(); !said.empty()) {
    text += ": " + said;
  }
  return Error(text);
}

}  // namespace

std::shared_ptr<SupervisedServer> SupervisedServer::adopt(const Context& lifetime,
                                                          std::shared_ptr<ManagedBackend> server,
                                                          std::shared_ptr<LlamaClient> client,
                                                          Options options) {
  return std::shared_ptr<SupervisedServer>(new SupervisedServer(
      lifetime, Running{std::move(server), std::move(client)}, std::move(options)));
}

// The profile is copied out of the first client before that record is moved into running_; this
// relies on the declaration order of the fields. The derived context lets the destructor cancel
// starts without ending the caller's own.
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
    // The thread is moved out under the lock but joined without it: restart() takes the same mutex
    // to store its result, so joining while holding it would deadlock.
    restarter = std::move(restarter_);
  }
  if (restarter.joinable()) {
    restarter.join();
  }
}

std::shared_ptr<ManagedBackend> SupervisedServer::server() const {
  std::lock_guard lock(mu_);
  return running_ && !running_->server->exited() ? running_->server : nullptr;
}

Result<std::shared_ptr<LlamaClient>> SupervisedServer::client() {
  std::optional<Error> stopped;
  std::thread finished;
  // The default answer covers a restart in progress, a pause not yet over, an ended lifetime and
  // the request that launches the restart itself.
  Result<std::shared_ptr<LlamaClient>> outcome = fail(err_model_loading());
  {
    std::lock_guard lock(mu_);
    if (running_ && !running_->server->exited()) {
      return running_->client;
    }
    if (running_) {
      // The first request to notice the stop clears running_ under the lock, so concurrent
      // requests do not report the same stop twice.
      stopped = stopped_error(*running_->server);
      running_.reset();
    }
    if (failed_starts_ >= kMaxFailedStarts) {
      outcome = fail(err_backend_failed(last_failure_ ? last_failure_->message() : "unknown"));
    } else if (!restarting_ && Clock::now() >= next_start_at_ && !lifetime_.done()) {
      // Set before the lock is released, so that no second request starts another thread. The old
      // thread object is moved away first because assigning over a joinable std::thread terminates
      // the program.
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
    started = StartManagedBackend(lifetime_, options_.start_limit, command);
  } else {
    started = fail(port.error());
  }
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    // Cleared in the same locked section that stores the outcome, so no request can see an ended
    // restart without its result.
    restarting_ = false;
    if (started) {
      running_ = Running{*started, LlamaClient::NewLlamaClientWithBackend(
                                       (*started)->BaseURL, ServerOwner::kestrova,
                                       options_.backend_kind, profile_)};
      failed_starts_ = 0;
      last_failure_.reset();
    } else if (!lifetime_.done()) {
      // A start cut short because the lifetime ended is not counted as a failure.
      ++failed_starts_;
      last_failure_ = started.error();
      failure = started.error();
      // With a first pause of 1 s, the first failure gives 1 << 0, so 1 s, and the second 1 << 1,
      // so 2 s. After the third, client() refuses before it looks at this time.
      next_start_at_ = Clock::now() + options_.first_pause * (1 << (failed_starts_ - 1));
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
    if (running_ && !running_->server->exited()) {
      current = running_->client;
    }
    // Also true when no start is running but one is still allowed: after two failures the state is
    // loading, after three it is error.
    restarting = restarting_ || failed_starts_ < kMaxFailedStarts;
    failed = last_failure_;
  }
  if (current) {
    return current->Health(ctx);
  }
  HealthRecord health;
  health.APIVersion = std::string(APIVersion);
  health.HelperVersion = std::string(HelperVersion);
  health.Backend = BackendState{options_.backend_kind, false, true};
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
  // A failure after the caller gave up is no sign of a dead server, so it is returned unchanged.
  if (!translated && !ctx.done()) {
    // The server died under this request: it is started again at once.
    std::shared_ptr<ManagedBackend> server;
    {
      std::lock_guard lock(mu_);
      // Another request may have replaced the server meanwhile. Comparing clients ties the exit
      // check below to the server that handled this request.
      if (running_ && running_->client == *current) {
        server = running_->server;
      }
    }
    if (server && server->exited()) {
      // Called for its side effect of retiring the dead server and starting another. Even if it
      // already yields a client, the translation is not retried here; the caller is told to ask
      // again.
      auto again = client();
      return fail(again ? err_model_loading() : again.error());
    }
  }
  return translated;
}

void SupervisedServer::PrefillNext(const TranslateRequest& request) {
  std::shared_ptr<LlamaClient> current;
  {
    std::lock_guard lock(mu_);
    if (running_ && !running_->server->exited()) {
      current = running_->client;
    }
  }
  // Prefilling is dropped when no server runs.
  if (current) {
    current->PrefillNext(request);
  }
}

}  // namespace kestrova::runtime
