/*
 * Answers health and translate requests for local clients, in two stages. The function from
 * fast_path runs first on the I/O thread: it refuses what breaks a rule, answers what can be
 * answered without waiting, and otherwise leaves the decoded request in `prepared`. The function
 * from Handler then runs on a handler thread and does the translation, going through the whole
 * admission itself if nothing was prepared. Both stages share config_, which the constructor
 * settles and the code here only reads afterwards, and both report failures as JSON with a status,
 * a code and a message.
 */
#include "server/server.hpp"

#include "util/text.hpp"

#include "session/front_door.hpp"

#include <optional>
#include "util/json.hpp"

namespace kestrova::server {

using namespace std::chrono_literals;

// The object has to be owned by a shared_ptr before Handler or fast_path is called: both use
// shared_from_this, which throws std::bad_weak_ptr otherwise.
std::shared_ptr<Server> Server::New(Config config,
                                    std::shared_ptr<runtime::Translator> translator) {
  return std::shared_ptr<Server>(new Server(std::move(config), std::move(translator)));
}

Server::Server(Config config, std::shared_ptr<runtime::Translator> translator)
    : config_(std::move(config)), translator_(std::move(translator)) {
  // Only a negative count is replaced; 0 is kept as a valid choice of no context lines.
  if (config_.DefaultContextLines < 0) {
    config_.DefaultContextLines = 1;
  }
  // A zero or negative timeout would give a deadline no later than the moment the request was
  // read, so every translation would start out expired.
  if (config_.RequestTimeout <= 0ns) {
    config_.RequestTimeout = 10s;
  }
  if (config_.ahead_timeout <= 0ns) {
    config_.ahead_timeout = 60s;
  }
}

std::uint64_t Server::max_body_bytes() const {
  // A negative limit becomes 0, because the cast alone would wrap it round: -1 would turn into
  // 18446744073709551615, in effect no limit.
  return config_.MaxBodyBytes < 0 ? 0 : static_cast<std::uint64_t>(config_.MaxBodyBytes);
}

// The HTTP server sends these bodies itself when a bound is reached, without calling the code
// here. They are built ahead in the same JSON shape as writeError's, so that a client parses one
// error format; options not set here keep their defaults.
HttpServerOptions Server::http_options() const {
  HttpServerOptions options;
  options.max_body_bytes = max_body_bytes();
  JsonWriter busy;
  busy.begin_object()
      .field("status", "error")
      .field("code", "server_busy")
      .field("message", "Server is busy, please retry.")
      .end_object();
  options.busy_body = busy.take();
  JsonWriter ahead_busy;
  ahead_busy.begin_object()
      .field("status", "error")
      .field("code", "ahead_busy")
      .field("message", "Too many cues asked for ahead; ask again later.")
      .end_object();
  options.background_busy_body = ahead_busy.take();
  options.busy_content_type = "application/json; charset=utf-8";
  JsonWriter late;
  late.begin_object()
      .field("status", "error")
      .field("code", "request_timeout")
      .field("message", "Request body did not arrive in time.")
      .end_object();
  options.timeout_body = late.take();
  options.timeout_content_type = "application/json; charset=utf-8";
  return options;
}

// The port is part of the match: for a request that arrived on port 8080, "LOCALHOST:8080" passes,
// while "localhost" or "localhost:9090" does not. A web page whose own host name resolves to this
// machine still sends that name in Host, and so is refused.
bool Server::host_allowed(const HttpServerRequest& request) {
  auto [given, present] = request.header("Host");
  const std::string host = ascii_lower(given);  // host names are case-insensitive
  const std::string port = std::to_string(request.local_port);
  return present &&
         (host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port);
}

HttpHandler Server::Handler() {
  // The captured shared_ptr keeps the Server alive for as long as the HTTP server holds this
  // function. The Host check comes before the routing, so a wrong Host gets 403 even for an
  // unknown path.
  return [self = shared_from_this()](const Context& ctx, const HttpServerRequest& request,
                                     HttpServerResponse& response) {
    if (!host_allowed(request)) {
      writeError(response, 403, "forbidden_host", "Host is not allowed.");
      return;
    }
    if (request.path == "/health") {
      self->handleHealth(ctx, request, response);
    } else if (request.path == "/translate") {
      self->handleTranslate(ctx, request, response);
    } else {
      response.set_header("Content-Type", "text/plain; charset=utf-8");
      response.set_header("X-Content-Type-Options", "nosniff");
      response.write(404, "404 page not found\n");
    }
  };
}

void writeJSON(HttpServerResponse& response, int status, std::string body) {
  // Content-Length is set by the server from the body.
  response.set_header("Content-Type", "application/json; charset=utf-8");
  response.write(status, std::move(body));
}

void writeError(HttpServerResponse& response, int status, const std::string& code,
                const std::string& message) {
  JsonWriter out;
  out.begin_object()
      .field("status", "error")
      .field("code", code)
      .field("message", message)
      .end_object();
  writeJSON(response, status, out.take());
}

void Server::handleHealth(const Context& ctx, const HttpServerRequest& request,
                          HttpServerResponse& response) {
  if (request.method != "GET") {
    writeError(response, 405, "method_not_allowed", "Method is not allowed.");
    return;
  }
  JsonWriter out;
  runtime::write_json(out, translator_->Health(ctx));
  writeJSON(response, 200, out.take());
}

// A configured list replaces the default rule altogether: extension origins then pass only if
// listed. Entries must match exactly, including scheme, port and letter case.
bool Server::originAllowed(const std::string& origin) const {
  if (!config_.AllowedOrigins.empty()) {
    for (const std::string& allowed : config_.AllowedOrigins) {
      if (origin == allowed) {
        return true;
      }
    }
    return false;
  }
  return origin.starts_with("chrome-extension://");
}

// Returns true when the response is already written and the caller must stop. A request without an
// Origin, such as one from a command-line client, gets no cross-origin headers and goes on.
bool Server::applyCORS(const HttpServerRequest& request, HttpServerResponse& response) {
  auto [origin, present] = request.header("Origin");
  if (!origin.empty()) {
    if (!originAllowed(origin)) {
      writeError(response, 403, "forbidden_origin", "Origin is not allowed.");
      return true;
    }
    response.set_header("Access-Control-Allow-Origin", origin);
    response.set_header("Vary", "Origin");
    response.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    response.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
  }
  // A browser's preflight carries no Authorization header, so it has to be answered here, before
  // the token is checked.
  if (request.method == "OPTIONS") {
    response.write(204, "");
    return true;
  }
  return false;
}

namespace {

// Compares without an early exit, so the time taken says nothing about where a
// guessed token first differs.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Differences are gathered by OR, so one mismatch stays to the end: 'a' ^ 'b' is 3, and equal
  // bytes after it add 0, leaving 3. The volatile keeps the compiler from ending the loop early
  // once the result is certain.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

bool Server::authorized(const HttpServerRequest& request) const {
  // An empty Token in the configuration turns this check off. Otherwise the whole value must
  // match, the scheme's letter case included.
  if (config_.Token.empty()) {
    return true;
  }
  auto [value, present] = request.header("Authorization");
  return constant_time_equal(value, "Bearer " + config_.Token);
}

// Returns the parsed body, or nullopt once a refusal has been written to the response. It touches
// nothing that waits, so the I/O thread can run it too.
std::optional<Json> Server::admit_translate(const HttpServerRequest& request,
                                            HttpServerResponse& response) {
  // Comes first so that the refusals below carry the cross-origin headers; without them a browser
  // would hide the error from the page.
  if (applyCORS(request, response)) {
    return std::nullopt;
  }
  if (request.method != "POST") {
    writeError(response, 405, "method_not_allowed", "Method is not allowed.");
    return std::nullopt;
  }
  if (!authorized(request)) {
    writeError(response, 403, "forbidden", "Missing or invalid local helper token.");
    return std::nullopt;
  }
  // A prefix match, so that parameters such as "; charset=utf-8" are accepted.
  if (!request.header("Content-Type").first.starts_with("application/json")) {
    writeError(response, 415, "unsupported_content_type", "Content-Type must be application/json.");
    return std::nullopt;
  }
  // Has to precede the parsing: an oversized body would otherwise be reported as invalid JSON.
  if (request.body_too_large) {
    writeError(response, 413, "request_too_large", "Request body is too large.");
    return std::nullopt;
  }
  auto parsed = parse_json(request.body);
  // A literal null passes along with objects; arrays, strings and numbers are refused.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    writeError(response, 400, "invalid_json", "Request body must be valid JSON.");
    return std::nullopt;
  }
  return std::move(*parsed);
}

void Server::answer_translate(const Result<runtime::TranslateResult>& result,
                              HttpServerResponse& response) {
  if (!result) {
    runtime::FailureDescription failure = runtime::describe(result.error());
    writeError(response, failure.HTTPStatus, failure.Code, failure.Message);
    return;
  }
  JsonWriter out;
  runtime::write_json(out, *result);
  writeJSON(response, 200, out.take());
}

// Admission, immediate answers and translation all take their limits from here, so both stages
// judge a request by the same values.
session::FrontDoorLimits Server::limits() const {
  return {.MaxTextBytes = config_.MaxTextBytes,
          .DefaultContextLines = config_.DefaultContextLines,
          .RequestTimeout = config_.RequestTimeout,
          .ahead_timeout = config_.ahead_timeout,
          .ModelID = config_.ModelID};
}

void Server::handleTranslate(const Context& ctx, const HttpServerRequest& request,
                             HttpServerResponse& response) {
  // The limit counts from the reading of the request: waiting for a handler thread is
  // part of it.
  const auto* admitted = std::any_cast<runtime::DecodedRequest>(&request.prepared);
  // With a RequestTimeout of 10 s, a request that waited 3 s for a thread has 7 s left to
  // translate. A request not yet admitted gets RequestTimeout, since its `ahead` flag is still
  // unread.
  Context limited =
      ctx.with_deadline(request.received_at + (admitted != nullptr && admitted->request.ahead
                                                   ? config_.ahead_timeout
                                                   : config_.RequestTimeout));
  if (admitted != nullptr) {
    // Admitted by the fast path (guards passed, body read); the answer carries the
    // cross-origin headers the fast path's own answer would have.
    (void)applyCORS(request, response);
    answer_translate(session::translate_admitted(limited, *translator_, *admitted, limits()),
                     response);
  } else if (auto fields = admit_translate(request, response)) {
    answer_translate(session::translate_at_front_door(limited, *translator_, *fields, limits()),
                     response);
  }
  limited.cancel();
}

HttpFastPath Server::fast_path() {
  // Returning true means the response is complete and no handler thread is needed; false passes
  // the request on. Health requests take the second way, and their Host is checked in Handler.
  return [self = shared_from_this()](HttpServerRequest& request, HttpServerResponse& response) {
    if (request.path != "/translate") {
      return false;
    }
    if (!host_allowed(request)) {
      writeError(response, 403, "forbidden_host", "Host is not allowed.");
      return true;
    }
    auto fields = self->admit_translate(request, response);
    if (!fields) {
      return true;
    }
    auto admitted = session::admit(*fields, self->limits());
    if (!admitted) {
      // The admission error is wrapped as a failed result so that it gets the same status and code
      // as a failure during translation.
      answer_translate(fail(admitted.error()), response);
      return true;
    }
    // A result here may itself be a failure; either way it is final and the translator is not run.
    if (auto now = session::answer_now(*self->translator_, *admitted, self->limits())) {
      answer_translate(*now, response);
      return true;
    }
    // The translator must run: a handler thread takes the admitted request (a cue asked
    // for ahead, one of the background lane's).
    request.background = admitted->request.ahead;
    // The stored type must stay the one handleTranslate casts to, or the request would be admitted
    // a second time there. The move comes after `ahead` is read, as it may leave `admitted`
    // emptied.
    request.prepared = std::move(*admitted);
    return false;
  };
}

}  // namespace kestrova::server
