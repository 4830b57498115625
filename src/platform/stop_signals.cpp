#include "platform/stop_signals.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace kestrova::platform {

Result<std::unique_ptr<StopSignalWatcher>> StopSignalWatcher::start(std::function<void()> on_stop) {
  platformBlockStopSignals();
  std::unique_ptr<StopSignalWatcher> watcher(new StopSignalWatcher());
  try {
    watcher->thread_ = std::thread([watching = watcher->watching_, on_stop = std::move(on_stop)] {
      if (platformWaitForStopSignal(watching)) {
        on_stop();
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error("cannot start the thread that waits for Ctrl+C: " + std::string(e.what())));
  }
  return watcher;
}

StopSignalWatcher::~StopSignalWatcher() {
  watching_.cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace kestrova::platform
