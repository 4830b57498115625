// Outgoing HTTP for the whole program, on libcurl (the only file that includes it).
//
// Every request runs under a cancellation context: when the context ends the request
// returns at once (within a few milliseconds) with an error of kind canceled or
// deadline_exceeded. An error names the request ("Get \"URL\": detail"); its first cause
// says why without naming any address (the context's error, or the transfer's reason
// with the system's error text, such as "too many open files"). A client may also set a
// whole-request time limit of its own, whose expiry is reported as deadline_exceeded. Connections
// to the same server are kept open and reused by later requests of the same client.
//
// A client is safe for concurrent use; each request uses a transfer of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;     // names as sent by the server
  std::string body;        // at most the client's body limit
  bool truncated = false;  // the body was longer than the limit

  // The first value of a header, compared without regard to case; empty if absent.
  std::string header(std::string_view name) const;
};

struct HttpClientOptions {
  // Limit on the whole request, from connecting to the last body byte; zero: none.
  std::chrono::nanoseconds timeout{0};
  // Limit on connecting; zero: none (beyond `timeout`).
  std::chrono::nanoseconds connect_timeout{0};
  // A transfer that receives nothing for this long fails; zero: never.
  std::chrono::nanoseconds stall_timeout{0};
  // Bytes of a response body kept by send(); the rest is not read.
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  // Follow redirects (http and https only, at most 10).
  bool follow_redirects = false;
  // Honour the proxy environment variables (http_proxy, https_proxy, no_proxy).
  bool use_proxy_environment = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the response body up to the body limit.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request);

  // Sends the request and streams the body: `on_response` gets the status and headers
  // once they are complete and may refuse the body by returning an error; `on_data`
  // gets each piece of the body and may stop the transfer by returning an error, which
  // is then returned. Returns the status.
  using ResponseHandler = std::function<Result<void>(int status, const HttpHeaders& headers)>;
  using DataHandler = std::function<Result<void>(std::string_view data)>;
  Result<int> stream(const Context& ctx, const HttpRequest& request,
                     const ResponseHandler& on_response, const DataHandler& on_data);

  // The options may be changed between requests (not while one runs).
  HttpClientOptions& options() { return options_; }

 private:
  struct Transfer;
  std::shared_ptr<Transfer> take_transfer();
  void give_back(std::shared_ptr<Transfer> transfer);

  HttpClientOptions options_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace kestrova
