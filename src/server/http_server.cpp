#include "server/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "util/text.hpp"
#include "util/worker_pool.hpp"

namespace kestrova::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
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

struct HttpServer::Impl {
  WorkerPool workers;  // destroyed last: its threads may still be finishing a job
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  HttpHandler handler;
  HttpServerOptions options;
  Context base = Context::background().with_cancel();
  std::mutex mu;
  std::condition_variable cv;
  int active_handlers = 0;
  bool stopping = false;

  void accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void start() { read_header(); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(server_.options.max_body_bytes);
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_.options.header_timeout));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec == http::error::body_limit) {
      dispatch(true);
      return;
    }
    if (ec) {
      refuse_or_close(ec);
      return;
    }
    stream_.expires_never();
    if (parser_->is_done()) {
      dispatch(false);
      return;
    }
    // A client that asked to be told before it sends its body (curl does so for
    // bodies over 1 KiB) gets the interim answer at once instead of waiting for its
    // own timeout.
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
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code read_ec, std::size_t) {
                       self->dispatch(static_cast<bool>(read_ec));
                     });
  }

  // A request that cannot be read: a header block over the limit gets 431 and a
  // malformed one 400, both closing the connection; a client that ran out of time,
  // went away or sent nothing is simply closed.
  void refuse_or_close(error_code ec) {
    const bool malformed =
        ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::short_read;
    if (!malformed) {
      close();
      return;
    }
    const bool too_large = ec == http::error::header_limit;
    auto answer = std::make_shared<http::response<http::string_body>>(
        too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11);
    answer->set(http::field::content_type, "text/plain; charset=utf-8");
    answer->set(http::field::connection, "close");
    answer->body() = too_large ? "431 Request Header Fields Too Large\n" : "400 Bad Request\n";
    answer->prepare_payload();
    answer->keep_alive(false);
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(
        stream_, *answer,
        [self = shared_from_this(), answer](error_code, std::size_t) { self->close(); });
  }

  void dispatch(bool body_failed) {
    const auto& message = parser_->get();
    HttpServerRequest request;
    request.method = std::string(message.method_string());
    std::string target(message.target().data(), message.target().size());
    request.path = target.substr(0, target.find('?'));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (body_failed) {
      request.body_too_large = true;
    } else {
      request.body = message.body();
    }
    keep_alive_ = message.keep_alive() && !body_failed;
    head_request_ = message.method() == http::verb::head;
    request_ctx_ = server_.base.with_cancel();
    responding_ = false;
    watch_for_disconnect();
    {
      std::lock_guard lock(server_.mu);
      ++server_.active_handlers;
    }
    server_.workers.submit(
        [self = shared_from_this(), ctx = request_ctx_, request = std::move(request)]() mutable {
          HttpServer::Impl& server = self->server_;
          auto response = std::make_shared<HttpServerResponse>();
          server.handler(ctx, request, *response);
          asio::post(server.ioc, [self, response] { self->finish(*response); });
          self.reset();
          std::lock_guard lock(server.mu);
          --server.active_handlers;
          server.cv.notify_all();
        });
  }

  // A readable socket while the handler runs means the client closed (or sent its
  // next request early, which is left for later).
  void watch_for_disconnect() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->responding_) {
        return;
      }
      error_code available_ec;
      std::size_t available = self->stream_.socket().available(available_ec);
      if (available_ec || available == 0) {
        self->request_ctx_.cancel();
      }
    });
  }

  void finish(const HttpServerResponse& answer) {
    responding_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);  // ends the disconnect watch
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(static_cast<unsigned>(answer.written ? answer.status : 500));
    for (const auto& [name, value] : answer.headers) {
      response->set(name, value);
    }
    // An answer to HEAD announces its length but carries no body.
    if (!head_request_) {
      response->body() = answer.body;
    }
    response->keep_alive(keep_alive_);
    if (response->result_int() != 204 && response->result_int() != 304) {
      response->content_length(answer.body.size());
    }
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](error_code ec, std::size_t) {
                        self->request_ctx_.cancel();
                        if (ec || !self->keep_alive_) {
                          self->close();
                          return;
                        }
                        self->read_header();
                      });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Context request_ctx_ = Context::background();
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool responding_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
    } else {
      std::make_shared<Connection>(*this, std::move(socket))->start();
    }
    accept();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Shutdown();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port) {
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

int HttpServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Result<void> HttpServer::Serve(HttpHandler handler, HttpServerOptions options) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      return {};
    }
  }
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->accept();
  auto guard = asio::make_work_guard(impl_->ioc);
  impl_->ioc.run();
  return {};
}

void HttpServer::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->base.cancel();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->active_handlers == 0; });
  }
  impl_->ioc.stop();
}

}  // namespace kestrova::server
