// An HTTP/1.1 server on a TCP listener: the one file that includes Boost.Beast.
//
// One I/O thread reads requests (a client has a fixed total time to send its request
// line and headers; the body is read with a size limit and no time limit) and writes
// answers; every request's handler runs on a thread of its own, so a request that waits
// never keeps other clients from being served. While a handler runs, the connection is
// watched: when the client goes away, the request's context is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

struct HttpServerOptions {
  std::chrono::nanoseconds header_timeout{std::chrono::seconds(5)};
  std::uint64_t max_body_bytes = 32768;
};

class HttpServer {
 public:
  // Binds and listens on host:port (port 0 lets the system choose).
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The listening address as "host:port".
  std::string address() const;
  int port() const;

  // Serves until Shutdown(); returns the error that ended serving, if any.
  Result<void> Serve(HttpHandler handler, HttpServerOptions options);
  // Stops accepting, cancels running requests, waits for their handlers and makes
  // Serve return. Safe to call from any thread, more than once.
  void Shutdown();

  // The server's state; opaque outside its one source file.
  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::server
