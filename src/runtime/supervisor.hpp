// A llama-server that Kestrova started, kept running for the life of a front door: when
// it has stopped (killed, crashed on a damaged model file), the next request starts it
// again with the same command on a new free port, and until it answers, requests get
// "model_loading" (the extension asks again every second). A start that fails is tried
// again on a later request after a pause that doubles (1, 2, 4 s); after
// kMaxFailedStarts failures in a row no more starts are tried and every request gets
// "backend_failed" with what failed. Each stop and each failed start is reported
// through Options::report, with the server's last lines of output.
//
// Safe for concurrent use. `mu_` guards the running server and client and the restart
// state; it is never held while a server starts (starts run on the one restart thread,
// which the destructor joins) or while a request is translated.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/contract.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/process.hpp"

namespace kestrova::runtime {

class SupervisedServer : public Translator {
 public:
  static constexpr int kMaxFailedStarts = 3;

  struct Options {
    LlamaServerCommand command;  // its port is chosen afresh for every start
    std::string backend_kind;    // "llama.cpp-cpu", ...
    Duration start_limit = std::chrono::seconds(60);
    // Told of a server that stopped and of a start that failed (never under a lock).
    std::function<void(const Error&)> report;
    // Pause after the first failed start; doubles with each further failure.
    Duration first_pause = std::chrono::seconds(1);
  };

  // Supervises `server`, which the caller started with `options.command` and which
  // `client` talks to. Servers are killed when `lifetime` ends or the supervisor goes.
  static std::shared_ptr<SupervisedServer> adopt(const Context& lifetime,
                                                 std::shared_ptr<ManagedBackend> server,
                                                 std::shared_ptr<LlamaClient> client,
                                                 Options options);
  ~SupervisedServer() override;

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  void PrefillNext(const TranslateRequest& request) override;

  // The server running now; null while none runs.
  std::shared_ptr<ManagedBackend> server() const;

 private:
  struct Running {
    std::shared_ptr<ManagedBackend> server;
    std::shared_ptr<LlamaClient> client;
  };
  SupervisedServer(const Context& lifetime, Running first, Options options);

  // The client of a server that runs; otherwise starts one when it is time to, and
  // says why the request cannot be served now (model_loading or backend_failed).
  Result<std::shared_ptr<LlamaClient>> client();
  // Runs on the restart thread.
  void restart();

  const Options options_;
  const Context lifetime_;
  const Profile profile_;

  mutable std::mutex mu_;  // guards the fields below
  std::optional<Running> running_;
  bool restarting_ = false;
  int failed_starts_ = 0;
  Clock::time_point next_start_at_{};
  std::optional<Error> last_failure_;
  std::thread restarter_;  // the latest restart; joined before the next and at the end
};

// backend_failed, 503: the server stopped and could not be started again.
Error err_backend_failed(const std::string& why);

}  // namespace kestrova::runtime
