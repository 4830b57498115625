// An HTTP/1.1 server on a TCP listener: the one file that includes Boost.Beast.
//
// One I/O thread reads requests and writes answers; handlers run on a bounded pool of
// threads, so a request that waits never keeps other clients from being served. While
// a handler runs, the connection is watched: when the client goes away, the request's
// context is cancelled. A client that only half-closes (ends its sending side after
// the request, as HTTP allows) still gets its answer: at its end of input the server
// sends an interim 100 answer (HTTP/1.1 clients read and skip those), and only a
// connection that is closed (which answers that with a reset) cancels the request. Everything a
// client can make the server spend is bounded: the time to send the headers and the body, their
// sizes, the connections open at once, the handler threads and the requests waiting for one. Past a
// bound a request gets a coded answer (503) or its connection is closed; the server never aborts or
// spins. A stop answers every request in flight before serving ends (within a grace period).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::server {

struct HttpServerRequest {
  std::string method;
  std::string path;  // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // at most the body limit
  bool body_too_large = false;  // the body was longer than the limit (or unreadable)
  int local_port = 0;           // the port the request arrived on
  // When the request had been read whole: time limits count from here, the wait for a
  // handler thread included.
  Clock::time_point received_at = Clock::now();
  // What the fast path made of the request, handed on to the handler so that it is not
  // done twice (empty when the fast path left nothing).
  std::any prepared;
  // Set by the fast path for work that may wait (a cue asked for ahead): it runs in a
  // lane of its own, so that it never stands between other requests and a thread.
  bool background = false;

  // The first value of the header (name compared without regard to case), and
  // whether it was present.
  std::pair<std::string, bool> header(std::string_view name) const;
};

class HttpServerResponse {
 public:
  // Sets a header, replacing earlier values of the same name.
  void set_header(std::string name, std::string value);
  // The answer: status and body (headers as set). A handler writes once.
  void write(int status, std::string body);

  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool written = false;
};

using HttpHandler =
    std::function<void(const Context& ctx, const HttpServerRequest&, HttpServerResponse&)>;
// Runs on the I/O thread before a request is handed to a handler thread: it may answer
// at once (returning true) when that takes no waiting, such as an answer from a cache;
// otherwise it may leave what it made of the request in `prepared` for the handler.
using HttpFastPath = std::function<bool(HttpServerRequest&, HttpServerResponse&)>;

struct HttpServerOptions {
  std::chrono::nanoseconds header_timeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds body_timeout{std::chrono::seconds(10)};
  std::uint64_t max_body_bytes = 32768;
  std::size_t max_connections = 1024;
  std::size_t handler_threads = 8;
  std::size_t queued_requests = 1024;
  // The background lane: its threads and the requests that may wait for one; past
  // that, the 503 answer of background_busy_body.
  std::size_t background_threads = 2;
  std::size_t queued_background = 8;
  // A handler thread with nothing to do for this long ends (a burst leaves none behind).
  std::chrono::nanoseconds handler_idle{std::chrono::seconds(5)};
  std::chrono::nanoseconds stop_grace{std::chrono::seconds(2)};
  // The body of the 503 answers the server gives itself when a bound is reached.
  std::string busy_body = "Server is busy.";
  std::string busy_content_type = "text/plain; charset=utf-8";
  std::string background_busy_body = "Too much background work.";
  // The body of the 408 answer to a request whose body did not arrive in time.
  std::string timeout_body = "Request body did not arrive in time.";
  std::string timeout_content_type = "text/plain; charset=utf-8";
};

class HttpServer {
 public:
  // Binds and listens on host:port (port 0 lets the system choose).
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The listening address as "host:port".
  std::string address() const;
  int port() const;

  // Serves until Shutdown(); returns the error that ended serving, if any.
  Result<void> Serve(HttpHandler handler, HttpServerOptions options,
                     HttpFastPath fast_path = nullptr);
  // Requests handed to the handler (running or waiting for a thread) and not yet
  // answered.
  std::size_t requests_in_flight() const;

  // Stops accepting, cancels running requests, lets their answers be written (within
  // the grace period) and makes Serve return; waits for that. Safe to call from any
  // thread, more than once.
  void shutdown();

  // The server's state; opaque outside its one source file.
  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// For fuzzing and tests: parses raw request bytes as the server does (same limits),
// runs the handler on the calling thread, and returns the serialised answer, or the
// server's own 400/413/431 answer, or an empty text when the connection would simply
// be closed.
std::string handle_raw_request(std::string_view bytes, const HttpHandler& handler,
                               const HttpServerOptions& options);

}  // namespace kestrova::server
