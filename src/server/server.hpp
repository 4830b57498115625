// The local HTTP API: GET /health and POST /translate (with its OPTIONS preflight),
// guarded by extension origins and a bearer token, with the request decoding, limits
// and error codes that the native host uses too. Every error answer is an
// ErrorEnvelope: {"status":"error","code":...,"message":...}.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/contract.hpp"
#include "server/http_server.hpp"
#include "session/front_door.hpp"

namespace kestrova::server {

struct Config {
  std::string Token;                        // required bearer token; empty: no check
  std::vector<std::string> AllowedOrigins;  // exact origins; empty: any chrome-extension://
  std::int64_t MaxBodyBytes = 32768;        // negative counts as 0
  std::int64_t MaxTextBytes = 4096;
  std::int64_t DefaultContextLines = 1;        // negative becomes 1
  std::chrono::nanoseconds RequestTimeout{0};  // 0 or less becomes 10 seconds
  // A cue asked for ahead: its caller cancels what it no longer wants; 0 or less
  // becomes 60 seconds.
  std::chrono::nanoseconds ahead_timeout{0};
  std::string ModelID;  // the model loaded; empty: the default
};

struct ErrorEnvelope {
  std::string code;
  std::string message;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Config config,
                                     std::shared_ptr<runtime::Translator> translator);

  // The request router with the two routes (other paths get a plain-text 404). Every
  // request must name this server in its Host header (127.0.0.1, localhost or [::1]
  // with the port it arrived on), or it is refused with 403 "forbidden_host": a web
  // page whose name was rebound to 127.0.0.1 cannot reach the API.
  HttpHandler Handler();
  // What the HTTP server must serve with: the body limit, and the envelope of its own
  // 503 "server_busy" answers.
  HttpServerOptions http_options() const;
  // The body limit the HTTP server must read with.
  std::uint64_t max_body_bytes() const;

  // The part of the API that can answer on the I/O thread: a /translate request that is
  // refused, empty, or answered from the cache; everything else goes to a handler.
  HttpFastPath fast_path();

  void handleHealth(const Context& ctx, const HttpServerRequest& request,
                    HttpServerResponse& response);
  void handleTranslate(const Context& ctx, const HttpServerRequest& request,
                       HttpServerResponse& response);

 private:
  Server(Config config, std::shared_ptr<runtime::Translator> translator);
  bool applyCORS(const HttpServerRequest& request, HttpServerResponse& response);
  bool originAllowed(const std::string& origin) const;
  bool authorized(const HttpServerRequest& request) const;
  static bool host_allowed(const HttpServerRequest& request);
  // The checks before the translator (origin, method, token, media type, body, JSON);
  // answers and returns nothing when one refuses, else the request's JSON.
  std::optional<Json> admit_translate(const HttpServerRequest& request,
                                      HttpServerResponse& response);
  static void answer_translate(const Result<runtime::TranslateResult>& result,
                               HttpServerResponse& response);
  session::FrontDoorLimits limits() const;

  Config config_;
  std::shared_ptr<runtime::Translator> translator_;
};

void writeJSON(HttpServerResponse& response, int status, std::string body);
void writeError(HttpServerResponse& response, int status, const std::string& code,
                const std::string& message);

}  // namespace kestrova::server
