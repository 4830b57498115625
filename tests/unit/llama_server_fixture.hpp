// A real llama-server on the tiny model, started on a free loopback port for one test
// and killed at the end of its scope.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace kestrova::testing {

class RealLlamaServer {
 public:
  // Starts the server and waits until /health answers 200; failure() says why not.
  explicit RealLlamaServer(const LlamaFixture& fixture);
  // The same with another model file and options of its own ("--jinja").
  RealLlamaServer(const LlamaFixture& fixture, const std::string& model,
                  const std::vector<std::string>& options);
  ~RealLlamaServer();
  const std::string& failure() const { return failure_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int pid() const { return child_ ? child_->pid() : -1; }
  // Kills the server now (health and requests then fail).
  void stop();

 private:
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
  std::string failure_;
};

}  // namespace kestrova::testing
