/*
 * Runs llama-server as a child process and polls it over HTTP until it is ready. Startup errors
 * reported by the calls are stored in failure_ and end the constructor early, so a test must check
 * failure() before using url().
 */
#include "llama_server_fixture.hpp"

#include <thread>

#include "runtime/process.hpp"
#include "util/http_client.hpp"

namespace kestrova::testing {

using namespace std::chrono_literals;

RealLlamaServer::RealLlamaServer(const LlamaFixture& fixture)
    : RealLlamaServer(fixture, fixture.model, {}) {}

RealLlamaServer::RealLlamaServer(const LlamaFixture& fixture, const std::string& model,
                                 const std::vector<std::string>& options) {
  if (model.empty()) {
    failure_ = "the fixture has no such model file (run make fixture)";
    return;
  }
  auto port = runtime::AllocateLocalPort();
  if (!port) {
    failure_ = port.error().message();
    return;
  }
  port_ = *port;
  // One computing thread: llama-server's threads spin while they wait for each other, and
  // with other tests busy on the same cores more of them would slow every completion.
  std::vector<std::string> args{
      "-m", model, "--host",        "127.0.0.1", "--port", std::to_string(port_), "-ngl", "0",
      "-c", "512", "--log-disable", "-t",        "1"};
  // Extra options follow the defaults on the command line.
  args.insert(args.end(), options.begin(), options.end());
  auto child = platform::ChildProcess::start(fixture.server, args);
  if (!child) {
    failure_ = child.error().message();
    return;
  }
  // Stored before polling, so the destructor also kills a server that never became healthy.
  child_ = std::move(*child);
  HttpClient client(HttpClientOptions{.timeout = 1s});
  // A failed request or another status means not ready yet; the deadline is checked only between
  // attempts, so the last one may overrun it.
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
    child_->kill();
    (void)child_->wait();
    // Makes a second stop(), such as the destructor's, do nothing, and pid() return -1.
    child_.reset();
  }
}

RealLlamaServer::~RealLlamaServer() {
  stop();
}

}  // namespace kestrova::testing
