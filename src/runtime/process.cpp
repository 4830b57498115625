#include "runtime/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/backend.hpp"
#include "util/duration.hpp"
#include "util/http_client.hpp"

namespace kestrova::runtime {

Result<int> AllocateLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(Error::from_errno(errno, "listen tcp 127.0.0.1:0"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "listen tcp 127.0.0.1:0"));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace kestrova::runtime

namespace kestrova::runtime {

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
    : BaseURL(std::move(base_url)), cmd(std::move(child)) {
  watcher = std::thread([this] {
    Result<void> exit = cmd->Wait();
    waitErr = std::move(exit);
    done.set();
  });
}

ManagedBackend::~ManagedBackend() {
  (void)Stop();
  watcher.join();
}

Result<void> ManagedBackend::Stop() {
  cmd->Kill();
  done.wait();
  return *waitErr;
}

Error ManagedBackend::exitedBeforeReadyError() const {
  if (waitErr && !*waitErr) {
    const Error& exit = waitErr->error();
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
    if (done.is_set()) {
      return fail(exitedBeforeReadyError());
    }
    auto answer = probe.send(ctx, {"GET", health_url, {}, {}});
    if (answer && answer->status == 200) {
      return {};
    }
    switch (wait_any({ctx.done_event(), done}, Clock::now() + 200ms)) {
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
  backend->kill_on_context_end = ctx.on_done([process] { process->Kill(); });
  if (auto ready = backend->waitReady(ctx, limit); !ready) {
    (void)backend->Stop();
    return fail(ready.error());
  }
  return backend;
}

}  // namespace kestrova::runtime
