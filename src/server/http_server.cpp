#include "server/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/platform.hpp"
#include "util/text.hpp"
#include "util/worker_pool.hpp"

namespace kestrova::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Sockets and streams bound to the server's one io_context by type: Asio's default
// polymorphic executor would copy and destroy a type-erased executor at every step of
// every read and write.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Stream = beast::basic_stream<tcp, Executor>;
using error_code = boost::system::error_code;

std::pair<std::string, bool> HttpServerRequest::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) {
      return {value, true};
    }
  }
  return {"", false};
}

void HttpServerResponse::set_header(std::string name, std::string value) {
  std::string wanted = ascii_lower(name);
  std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == wanted; });
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpServerResponse::write(int s, std::string b) {
  if (written) {
    return;
  }
  status = s;
  body = std::move(b);
  written = true;
}

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Room beyond the header and body limits for what framing adds to a body (chunk sizes,
// line ends) in the read buffer.
constexpr std::size_t kFramingSlack = 4 * 1024;
// The interim answer that finds out whether a client that ended its input still reads.
constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
// A burst of this many connections is worth giving memory back for.
constexpr std::size_t kConnectionsPerRelease = 64;

using Parser = http::request_parser<http::string_body>;

std::unique_ptr<Parser> new_parser(std::uint64_t max_body_bytes) {
  auto parser = std::make_unique<Parser>();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(max_body_bytes);
  return parser;
}

// The request as handlers see it; `body_failed` marks a body over the limit or unread.
// The body is moved out of the message.
HttpServerRequest to_request(http::request<http::string_body>& message, bool body_failed,
                             int local_port) {
  HttpServerRequest request;
  request.method = std::string(message.method_string());
  std::string_view target(message.target().data(), message.target().size());
  request.path = std::string(target.substr(0, target.find('?')));
  request.headers.reserve(8);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (body_failed) {
    request.body_too_large = true;
  } else {
    request.body = std::move(message.body());
  }
  request.local_port = local_port;
  request.received_at = Clock::now();
  return request;
}

// The body is moved out of the answer.
std::shared_ptr<http::response<http::string_body>> to_response(HttpServerResponse&& answer,
                                                               bool keep_alive, bool head) {
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(11);
  response->result(static_cast<unsigned>(answer.written ? answer.status : 500));
  for (const auto& [name, value] : answer.headers) {
    response->set(name, value);
  }
  // An answer to HEAD announces its length but carries no body.
  const std::size_t length = answer.body.size();
  if (!head) {
    response->body() = std::move(answer.body);
  }
  response->keep_alive(keep_alive);
  if (response->result_int() != 204 && response->result_int() != 304) {
    response->content_length(length);
  }
  return response;
}

// The server's own answer to what cannot be read as a request: 431 for a header block
// over the limit, 400 for a malformed one; nullopt when the connection is simply closed
// (out of time, gone, or nothing sent).
std::optional<HttpServerResponse> refusal_for(error_code ec) {
  const bool malformed =
      ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::short_read && ec != http::error::need_more;
  if (!malformed) {
    return std::nullopt;
  }
  const bool too_large = ec == http::error::header_limit;
  HttpServerResponse answer;
  answer.set_header("Content-Type", "text/plain; charset=utf-8");
  answer.set_header("Connection", "close");
  answer.write(too_large ? 431 : 400,
               too_large ? "431 Request Header Fields Too Large\n" : "400 Bad Request\n");
  return answer;
}

HttpServerResponse timeout_answer(const HttpServerOptions& options) {
  HttpServerResponse answer;
  answer.set_header("Content-Type", options.timeout_content_type);
  answer.set_header("Connection", "close");
  answer.write(408, options.timeout_body);
  return answer;
}

HttpServerResponse busy_answer(const HttpServerOptions& options, bool background = false) {
  HttpServerResponse answer;
  answer.set_header("Content-Type", options.busy_content_type);
  answer.set_header("Connection", "close");
  answer.set_header("Retry-After", "1");
  answer.write(503, background ? options.background_busy_body : options.busy_body);
  return answer;
}

class Connection;

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::chrono::milliseconds accept_backoff{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  HttpHandler handler;
  HttpFastPath fast_path;
  HttpServerOptions options;
  Context base = Context::background().with_cancel();
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> in_flight{0};
  // Connections closed since memory was last given back to the system.
  std::atomic<std::size_t> closed_since_release{0};
  // The connections, to close the idle ones when serving stops and the rest when the
  // grace period is over (I/O thread only); refusals are being written.
  std::vector<std::weak_ptr<Connection>> connections;
  std::vector<std::weak_ptr<Stream>> refusals;
  bool stop_begun = false;  // I/O thread only

  std::mutex mu;  // guards the two flags
  bool serving = false;
  bool stopping = false;
  Event served;  // set when Serve has returned (or will never run)

  // Last: destroyed first, so that no handler thread outlives what it uses.
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<WorkerPool> background_workers;

  void accept();
  void begin_stop();
  void close_everything();
  void release_memory();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, Socket socket)
      : server_(server),
        stream_(std::move(socket)),
        // What a client sends that the parser cannot consume (a chunk extension or a
        // trailer that never ends) stays in this buffer: it may hold one request's
        // header and body, never more.
        buffer_(kHeaderLimit + server.options.max_body_bytes + kFramingSlack) {
    ++server_.open_connections;
    error_code ec;
    local_port_ = stream_.socket().local_endpoint(ec).port();
  }
  ~Connection() {
    ++server_.closed_since_release;
    // The last connection of a burst gives back what the burst left free.
    if (--server_.open_connections == 0 &&
        server_.closed_since_release.load() >= kConnectionsPerRelease) {
      server_.closed_since_release = 0;
      asio::post(server_.ioc, [&server = server_] { server.release_memory(); });
    }
  }

  void start() { read_header(); }
  bool idle() const { return !busy_; }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void read_header() {
    parser_ = new_parser(server_.options.max_body_bytes);
    busy_ = false;
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_.options.header_timeout));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    busy_ = true;
    if (ec == http::error::body_limit) {
      dispatch(true);
      return;
    }
    if (ec) {
      if (auto refusal = refusal_for(ec)) {
        respond(std::move(*refusal), false);
      } else {
        close();
      }
      return;
    }
    if (parser_->is_done()) {
      stream_.expires_never();
      dispatch(false);
      return;
    }
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_.options.body_timeout));
    // A client that asked to be told before it sends its body (curl does so for
    // bodies over 1 KiB) gets the interim answer at once instead of waiting.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](error_code write_ec, std::size_t) {
                          if (write_ec) {
                            self->close();
                            return;
                          }
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    // The body's limit is a timer of the connection's own, so that a body that never
    // comes is answered (408) before the connection closes; the stream's own expiry,
    // a little later, only guards that answer.
    body_late_ = false;
    body_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_.options.body_timeout));
    body_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) {
        self->body_late_ = true;
        error_code ignored;
        self->stream_.socket().cancel(ignored);
      }
    });
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_.options.body_timeout + std::chrono::seconds(5)));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code read_ec, std::size_t) {
                       self->body_timer_.cancel();
                       self->stream_.expires_never();
                       if (self->body_late_) {
                         self->respond(timeout_answer(self->server_.options), false);
                       } else if (!read_ec) {
                         self->dispatch(false);
                       } else if (read_ec == http::error::body_limit ||
                                  read_ec == http::error::buffer_overflow) {
                         // Over the body limit, or framing (a chunk extension, a
                         // trailer) past what one request may hold: 413, then closed.
                         self->dispatch(true);
                       } else if (auto refusal = refusal_for(read_ec)) {
                         self->respond(std::move(*refusal), false);  // a malformed body
                       } else {
                         self->close();  // the client went away in the middle
                       }
                     });
  }

  void dispatch(bool body_failed) {
    auto& message = parser_->get();
    HttpServerRequest request = to_request(message, body_failed, local_port_);
    keep_alive_ = message.keep_alive() && !body_failed;
    http11_ = message.version() >= 11;
    head_request_ = message.method() == http::verb::head;
    if (server_.fast_path) {
      HttpServerResponse answer;
      if (server_.fast_path(request, answer)) {
        respond(std::move(answer), keep_alive_);
        return;
      }
    }
    request_ctx_ = server_.base.with_cancel();
    responding_ = false;
    watch_for_disconnect();
    ++server_.in_flight;
    const bool background = request.background;
    WorkerPool& pool = background ? *server_.background_workers : *server_.workers;
    bool taken = pool.submit(
        [self = shared_from_this(), ctx = request_ctx_, request = std::move(request)]() mutable {
          auto answer = std::make_shared<HttpServerResponse>();
          self->server_.handler(ctx, request, *answer);
          HttpServer::Impl& server = self->server_;
          asio::post(server.ioc, [self = std::move(self), answer] {
            --self->server_.in_flight;
            self->respond(std::move(*answer), self->keep_alive_);
          });
        });
    if (!taken) {
      --server_.in_flight;
      respond(busy_answer(server_.options, background), false);
    }
  }

  // A readable socket while the handler runs means the client ended its side (or sent
  // its next request early, which is left for later).
  void watch_for_disconnect() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->responding_) {
        return;
      }
      error_code available_ec;
      std::size_t available = self->stream_.socket().available(available_ec);
      if (available_ec) {
        self->request_ctx_.cancel();
      } else if (available == 0) {
        self->probe_closed_client();
      }
    });
  }

  // At the end of the client's input: a closed connection and one that is only
  // half-closed look alike until something is sent. An interim 100 answer goes out; a
  // closed connection answers it with a reset, which cancels the request; a client that
  // still reads skips it and gets its answer. (An HTTP/1.0 client may not be sent
  // interim answers: its end of input ends its request.)
  void probe_closed_client() {
    if (!http11_) {
      request_ctx_.cancel();
      return;
    }
    error_code send_ec;
    // A few bytes into an empty send buffer: written whole, at once.
    std::size_t sent =
        stream_.socket().send(asio::buffer(kInterim.data(), kInterim.size()), 0, send_ec);
    if (send_ec || sent != kInterim.size()) {
      request_ctx_.cancel();
      close();
      return;
    }
    stream_.socket().async_wait(tcp::socket::wait_error,
                                [self = shared_from_this()](error_code ec) {
                                  if (!ec && !self->responding_) {
                                    self->request_ctx_.cancel();
                                  }
                                });
    // Where a reset is not reported to a wait (Windows), a second interim answer a
    // moment later meets it: on loopback the reset has arrived by then, and the send
    // fails.
    probe_timer_.expires_after(std::chrono::milliseconds(100));
    probe_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->responding_) {
        return;
      }
      error_code again_ec;
      std::size_t again =
          self->stream_.socket().send(asio::buffer(kInterim.data(), kInterim.size()), 0, again_ec);
      if (again_ec || again != kInterim.size()) {
        self->request_ctx_.cancel();
      }
    });
  }

  void respond(HttpServerResponse&& answer, bool keep_alive) {
    responding_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);  // ends the disconnect watch
    probe_timer_.cancel();
    const bool again = keep_alive && !server_.stop_begun;
    auto response = to_response(std::move(answer), again, head_request_);
    stream_.expires_after(std::chrono::seconds(10));  // a client that reads nothing
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, again](error_code ec, std::size_t) {
                        self->request_ctx_.cancel();
                        if (ec || !again || self->server_.stop_begun) {
                          self->close();
                          return;
                        }
                        self->read_header();
                      });
  }

  HttpServer::Impl& server_;
  Stream stream_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      body_timer_{stream_.get_executor()};
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      probe_timer_{stream_.get_executor()};
  bool body_late_ = false;
  bool http11_ = true;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  Context request_ctx_ = Context::background();
  int local_port_ = 0;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool responding_ = false;
  bool busy_ = false;
};

// Refuses a connection over the limit with a 503 written at once, then closes it.
void refuse_connection(HttpServer::Impl& server, Socket socket) {
  auto stream = std::make_shared<Stream>(std::move(socket));
  std::erase_if(server.refusals, [](const auto& weak) { return weak.expired(); });
  server.refusals.push_back(stream);
  auto response = to_response(busy_answer(server.options), false, false);
  stream->expires_after(std::chrono::seconds(2));
  http::async_write(*stream, *response, [stream, response](error_code, std::size_t) {
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->close();
  });
}

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || stop_begun) {
      return;
    }
    if (ec) {
      // Out of descriptors (or another passing failure): wait a little, more each time,
      // instead of failing again at once.
      accept_backoff = std::min<std::chrono::milliseconds>(
          accept_backoff.count() == 0 ? std::chrono::milliseconds(5) : accept_backoff * 2,
          std::chrono::seconds(1));
      accept_retry.expires_after(accept_backoff);
      accept_retry.async_wait([this](error_code wait_ec) {
        if (!wait_ec && !stop_begun) {
          accept();
        }
      });
      return;
    }
    accept_backoff = std::chrono::milliseconds(0);
    if (open_connections.load() >= options.max_connections) {
      refuse_connection(*this, std::move(socket));
    } else {
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
      connections.push_back(connection);
      connection->start();
    }
    accept();
  });
}

void HttpServer::Impl::begin_stop() {
  if (stop_begun) {
    return;
  }
  stop_begun = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (const auto& weak : connections) {
    if (auto connection = weak.lock(); connection && connection->idle()) {
      connection->close();
    }
  }
  // Answers of the requests in flight are written; the loop then runs out of work.
  work.reset();
}

void HttpServer::Impl::release_memory() {
  // What the closed connections left in the lists goes first, so that their pages can
  // be given back whole.
  std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
  std::erase_if(refusals, [](const auto& weak) { return weak.expired(); });
  connections.shrink_to_fit();
  refusals.shrink_to_fit();
  platform::platformReleaseFreeMemory();
}

void HttpServer::Impl::close_everything() {
  begin_stop();
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) {
      connection->close();
    }
  }
  for (const auto& weak : refusals) {
    if (auto stream = weak.lock()) {
      stream->close();
    }
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  shutdown();
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, int port) {
  auto impl = std::make_unique<Impl>();
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    return fail(where + ": invalid address");
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    impl->acceptor.bind(endpoint, ec);
    if (ec) {
      return fail(where + ": bind: " + ascii_lower(ec.message()));
    }
  }
  if (!ec) {
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return fail(where + ": " + ascii_lower(ec.message()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::size_t HttpServer::requests_in_flight() const {
  return impl_->in_flight.load();
}

int HttpServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Result<void> HttpServer::Serve(HttpHandler handler, HttpServerOptions options,
                               HttpFastPath fast_path) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || impl_->serving) {
      return {};
    }
    impl_->handler = std::move(handler);
    impl_->fast_path = std::move(fast_path);
    impl_->options = std::move(options);
    impl_->serving = true;
  }
  impl_->workers = std::make_unique<WorkerPool>(
      impl_->options.handler_threads, impl_->options.queued_requests, impl_->options.handler_idle);
  impl_->background_workers =
      std::make_unique<WorkerPool>(impl_->options.background_threads,
                                   impl_->options.queued_background, impl_->options.handler_idle);
  impl_->work.emplace(asio::make_work_guard(impl_->ioc));
  impl_->accept();
  impl_->ioc.run();
  // The handler threads end (their requests are cancelled) and are joined, so that
  // none outlives serving; answers they posted last are then run out against closed
  // connections, while everything the connections use is still there.
  impl_->background_workers.reset();
  impl_->workers.reset();
  impl_->close_everything();
  impl_->ioc.restart();
  impl_->ioc.run();
  impl_->served.set();
  return {};
}

void HttpServer::shutdown() {
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    serving = impl_->serving;
    impl_->stopping = true;
  }
  if (!serving) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return;
  }
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_stop(); });
  impl_->base.cancel();
  // Requests in flight get the grace period to have their answers written; then every
  // connection is closed, which ends what is still waiting on one.
  if (!impl_->served.wait_for(impl_->options.stop_grace)) {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->close_everything(); });
    impl_->served.wait();
  }
}

std::string handle_raw_request(std::string_view bytes, const HttpHandler& handler,
                               const HttpServerOptions& options) {
  auto parser = new_parser(options.max_body_bytes);
  parser->eager(true);
  error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser->is_done()) {
    std::size_t n = parser->put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || n == 0) {
      break;
    }
  }
  HttpServerResponse answer;
  bool body_failed = false;
  if (ec == http::error::body_limit) {
    body_failed = true;
  } else if (ec && ec != http::error::need_more) {
    auto refusal = refusal_for(ec);
    if (!refusal) {
      return "";
    }
    answer = *refusal;
  }
  if (!answer.written) {
    if (!parser->is_header_done() || (!body_failed && !parser->is_done())) {
      return "";  // the request is incomplete: the server would wait, then close
    }
    HttpServerRequest request = to_request(parser->get(), body_failed, 0);
    handler(Context::background(), request, answer);
  }
  const bool head = parser->is_header_done() && parser->get().method() == http::verb::head;
  auto response = to_response(std::move(answer), false, head);
  std::ostringstream out;
  out << *response;
  return out.str();
}

}  // namespace kestrova::server
