// The llama-server processes that Kestrova starts itself: the command line, a free
// loopback port, starting and waiting until the server is healthy, and stopping it.
// What the server prints (errors only) is kept, the last lines of it, to say why a
// server would not start or stopped.
//
// A started server is killed when the context it was started under ends, when Stop
// is called, and (by the platform layer) when Kestrova itself dies. Starting a server
// again after it stopped is the supervisor's part (supervisor.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "runtime/contract.hpp"
#include "util/context.hpp"

namespace kestrova::runtime {

// A TCP port that is free on 127.0.0.1 at this moment (the system picks it). The port
// is not held: whoever binds it next gets it.
Result<int> AllocateLocalPort();

// One server to start.
// The threads a llama-server is started with: KESTROVA_THREADS (1 to 256) when set, else
// half the machine's logical processors, 1 to 8 (with `all_processors`: all of them, 1
// to 16).
int llama_server_threads(bool all_processors = false);

struct LlamaServerCommand {
  std::string Executable;  // empty means "llama-server", looked up
  std::string ModelPath;
  std::string Host;
  int Port = 0;
  Profile profile;  // GPULayers, LlamaContext and CacheReuse are used

  // -m MODEL --host HOST --port PORT -ngl GPU -c CTX -t THREADS -lv 1 [--jinja]
  // [--cache-reuse N]
  // ("-lv 1": errors only, which the helper keeps to say why a server stopped)
  std::vector<std::string> Args() const;
};

// A started server. Stop() is idempotent and returns the result of the child's exit.
class ManagedBackend {
 public:
  ~ManagedBackend();
  ManagedBackend(const ManagedBackend&) = delete;
  ManagedBackend& operator=(const ManagedBackend&) = delete;

  const std::string BaseURL;  // "http://HOST:PORT"
  int pid() const { return child_->pid(); }

  // Kills the server if it runs, waits for its exit and returns it (an exit error for
  // a killed server); later calls return the same at once.
  Result<void> Stop();

  // Whether the server has exited (been killed or died), and how.
  bool exited() const { return done_.is_set(); }
  std::optional<Result<void>> exit_result() const;
  // The last lines the server printed (at most 4 KiB), trimmed; empty when none.
  std::string output_tail() const;

 private:
  friend Result<std::shared_ptr<ManagedBackend>> StartManagedBackend(const Context&, Duration,
                                                                     const LlamaServerCommand&);
  ManagedBackend(std::string base_url, std::shared_ptr<platform::ChildProcess> child);
  Result<void> waitReady(const Context& ctx, Duration limit);
  Error exitedBeforeReadyError() const;

  std::shared_ptr<platform::ChildProcess> child_;
  Event done_;                            // set once the child has exited
  std::optional<Result<void>> wait_err_;  // written by the watcher before `done_`
  Subscription kill_on_context_end_;
  mutable std::mutex output_mu_;  // guards output_tail_
  std::string output_tail_;       // the last bytes the server printed
  std::thread watcher_;
  std::thread output_reader_;  // drains the server's output into output_tail_
};

// Starts the server and waits until GET /health answers 200 (1-second probes every
// 200 ms) within the limit (60 seconds when below one nanosecond). On any failure the
// child is killed and the error returned: its early exit, the context's end, or
// "llama-server did not become ready within 1m0s".
Result<std::shared_ptr<ManagedBackend>> StartManagedBackend(const Context& ctx, Duration limit,
                                                            const LlamaServerCommand& command);

}  // namespace kestrova::runtime
