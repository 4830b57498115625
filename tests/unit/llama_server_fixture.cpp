#include "llama_server_fixture.hpp"

#include <thread>

#include "runtime/process.hpp"
#include "util/http_client.hpp"

namespace kestrova::testing {

using namespace std::chrono_literals;

RealLlamaServer::RealLlamaServer(const LlamaFixture& fixture) {
  auto port = runtime::AllocateLocalPort();
  if (!port) {
    failure_ = port.error().message();
    return;
  }
  port_ = *port;
  auto child = platform::ChildProcess::Start(
      fixture.server, {"-m", fixture.model, "--host", "127.0.0.1", "--port", std::to_string(port_),
                       "-ngl", "0", "-c", "512", "--log-disable"});
  if (!child) {
    failure_ = child.error().message();
    return;
  }
  child_ = std::move(*child);
  HttpClient client(HttpClientOptions{.timeout = 1s});
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    auto health = client.send(Context::background(), {"GET", url() + "/health", {}, {}});
    if (health && health->status == 200) {
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  failure_ = "llama-server did not become healthy";
}

void RealLlamaServer::stop() {
  if (child_) {
    child_->Kill();
    (void)child_->Wait();
    child_.reset();
  }
}

RealLlamaServer::~RealLlamaServer() {
  stop();
}

}  // namespace kestrova::testing
