#include "runtime/process.hpp"

#include "platform/platform.hpp"
#include "runtime/backend.hpp"
#include "util/duration.hpp"
#include "util/http_client.hpp"

namespace kestrova::runtime {

Result<int> AllocateLocalPort() {
  return platform::platformFreeLoopbackPort();
}

std::vector<std::string> LlamaServerCommand::Args() const {
  std::vector<std::string> args{"-m",           ModelPath,
                                "--host",       Host,
                                "--port",       std::to_string(Port),
                                "-ngl",         std::to_string(profile.GPULayers),
                                "-c",           std::to_string(profile.LlamaContext),
                                "--log-disable"};
  if (profile.CacheReuse) {
    args.push_back("--cache-reuse");
    args.push_back(std::to_string(*profile.CacheReuse));
  }
  return args;
}

ManagedBackend::ManagedBackend(std::string base_url, std::shared_ptr<platform::ChildProcess> child)
    : BaseURL(std::move(base_url)), child_(std::move(child)) {
  watcher_ = std::thread([this] {
    Result<void> exit = child_->Wait();
    waitErr_ = std::move(exit);
    done_.set();
  });
}

ManagedBackend::~ManagedBackend() {
  (void)Stop();
  watcher_.join();
}

Result<void> ManagedBackend::Stop() {
  child_->Kill();
  done_.wait();
  return *waitErr_;
}

Error ManagedBackend::exitedBeforeReadyError() const {
  if (waitErr_ && !*waitErr_) {
    const Error& exit = waitErr_->error();
    return Error::with_cause("llama-server exited before becoming ready: " + exit.message(), exit);
  }
  return Error("llama-server exited before becoming ready");
}

Result<void> ManagedBackend::waitReady(const Context& ctx, Duration limit) {
  using namespace std::chrono_literals;
  if (limit < 1ns) {
    limit = 60s;
  }
  const auto deadline = Clock::now() + limit;
  HttpClient probe(HttpClientOptions{.timeout = 1s});
  const std::string health_url = BaseURL + "/health";
  while (Clock::now() < deadline) {
    if (auto err = ctx.err()) {
      return fail(*err);
    }
    if (done_.is_set()) {
      return fail(exitedBeforeReadyError());
    }
    auto answer = probe.send(ctx, {"GET", health_url, {}, {}});
    if (answer && answer->status == 200) {
      return {};
    }
    switch (wait_any({ctx.done_event(), done_}, Clock::now() + 200ms)) {
      case 0:
        return fail(*ctx.err());
      case 1:
        return fail(exitedBeforeReadyError());
      default:
        break;
    }
  }
  return fail("llama-server did not become ready within " + format_duration(limit));
}

Result<std::shared_ptr<ManagedBackend>> StartManagedBackend(const Context& ctx, Duration limit,
                                                            const LlamaServerCommand& command) {
  auto executable =
      resolveExecutable(command.Executable.empty() ? "llama-server" : command.Executable);
  if (!executable) {
    return fail(executable.error());
  }
  auto child = platform::ChildProcess::Start(*executable, command.Args());
  if (!child) {
    return fail(child.error());
  }
  std::shared_ptr<platform::ChildProcess> process = std::move(*child);
  std::shared_ptr<ManagedBackend> backend(
      new ManagedBackend("http://" + command.Host + ":" + std::to_string(command.Port), process));
  backend->killOnContextEnd_ = ctx.on_done([process] { process->Kill(); });
  if (auto ready = backend->waitReady(ctx, limit); !ready) {
    (void)backend->Stop();
    return fail(ready.error());
  }
  return backend;
}

}  // namespace kestrova::runtime
