// A small HTTP/1.1 server on 127.0.0.1 for fault cases that a real server cannot be
// made to show: each request goes to a script that decides the answer, a delay, or
// no answer at all. Keeps connections alive; counts connections and records requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_sockets.hpp"
#include "util/context.hpp"

namespace kestrova::testing {

struct ScriptedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Never answer: hold the connection until the server stops.
  bool hang = false;
  // Close the connection without answering.
  bool close = false;
  // Send the status line, the headers (announcing the whole body) and only this many
  // bytes of the body, then close the connection.
  std::optional<std::size_t> cut_after;
  // The same, but then hold the connection open without sending more.
  std::optional<std::size_t> stall_after;
  // Send no Content-Length: the body ends when the connection closes.
  bool close_delimited = false;
  // Send the body in pieces of this many bytes, one every `drip_interval`.
  std::size_t drip_bytes = 0;
  std::chrono::milliseconds drip_interval{0};
};

class ScriptedServer {
 public:
  using Script = std::function<ScriptedResponse(const ScriptedRequest&)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<ScriptedRequest> requests() const;
  // Waits until at least `count` requests have arrived (before their scripts run), or
  // the limit passes; returns whether they arrived.
  bool wait_for_requests(std::size_t count, std::chrono::nanoseconds limit) const;
  // Set when the server stops; scripts may wait on it to hold a request.
  const Event& stopping() const { return stopping_; }

 private:
  void accept_loop();
  void serve_connection(Socket fd);

  Script script_;
  Socket listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // wakes the accept loop on Linux; Windows closes the listener
  int port_ = 0;
  std::atomic<int> connections_{0};
  Event stopping_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<ScriptedRequest> requests_;
  std::vector<Socket> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kestrova::testing
