// Watching for the user's request to stop (SIGINT and SIGTERM; Ctrl+C and Ctrl+Break on
// Windows) on a thread of its own, for commands that end their work cleanly on it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::platform {

class StopSignalWatcher {
 public:
  // Keeps the stop requests from ending the process and calls `on_stop` (on the
  // watcher's thread) when one comes, until the watcher is destroyed. Start it before
  // any other thread: the threads started after it inherit the blocked signals.
  static Result<std::unique_ptr<StopSignalWatcher>> start(std::function<void()> on_stop);

  // Stops watching and waits for the watcher's thread (and an `on_stop` that runs).
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  StopSignalWatcher() = default;

  Context watching_ = Context::background().with_cancel();
  std::thread thread_;
};

}  // namespace kestrova::platform
