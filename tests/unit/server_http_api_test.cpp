// The local HTTP API, served in-process on a free loopback port.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/llama_client.hpp"
#include "runtime/translators.hpp"
#include "scripted_server.hpp"
#include "server/server.hpp"
#include "session/service.hpp"
#include "test_sockets.hpp"
#include "util/http_client.hpp"

namespace kestrova::server {
namespace {

using namespace std::chrono_literals;
using runtime::DefaultProfile;
using testing::close_socket;
using testing::connect_loopback;
using testing::receive_bytes;
using testing::send_bytes;
using testing::shutdown_sending;
using testing::Socket;
using testing::wait_readable;

const std::string kToken = "plinth-gorse-marrow";
const std::string kOrigin = "chrome-extension://abc/";

// A translator that holds every request until its context ends or it is released.
class HoldingTranslator : public runtime::Translator {
 public:
  runtime::HealthRecord Health(const Context&) override { return {}; }
  Result<runtime::TranslateResult> Translate(const Context& ctx,
                                             const runtime::TranslateRequest&) override {
    {
      std::lock_guard lock(mu);
      ++holding;
      changed.notify_all();
    }
    entered.set();
    if (wait_any({release, ctx.done_event()}) == 1) {
      ended_by_context.set();
      return fail(*ctx.err());
    }
    return runtime::TranslateResult{"held", runtime::CacheUse::miss, false, "m"};
  }
  // Waits (bounded) until `count` requests have entered.
  bool wait_for_holding(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return holding >= count; });
  }
  Event entered, release, ended_by_context;
  std::mutex mu;
  std::condition_variable changed;
  int holding = 0;
};

class Api {
 public:
  // `tune` changes the server's limits before it starts.
  explicit Api(std::shared_ptr<runtime::Translator> translator, Config config = default_config(),
               const std::function<void(HttpServerOptions&)>& tune = {})
      : server_(Server::New(config, std::move(translator))) {
    http_ = std::move(HttpServer::listen("127.0.0.1", 0).value());
    HttpServerOptions options = server_->http_options();
    if (tune) {
      tune(options);
    }
    thread_ = std::thread(
        [this, options] { (void)http_->Serve(server_->Handler(), options, server_->fast_path()); });
  }
  ~Api() { stop(); }
  void stop() {
    http_->shutdown();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  static Config default_config() {
    Config c;
    c.Token = kToken;
    return c;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + path;
  }
  int port() const { return http_->port(); }
  std::size_t requests_in_flight() const { return http_->requests_in_flight(); }

  HttpResponse post(const std::string& body, HttpHeaders headers = default_headers(),
                    const std::string& method = "POST", const std::string& path = "/translate") {
    HttpClient client;
    return client.send(Context::background(), {method, url(path), std::move(headers), body})
        .value();
  }
  static HttpHeaders default_headers() {
    return {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
  }

 private:
  std::shared_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
};

std::shared_ptr<runtime::Translator> fake(bool ready = true) {
  return std::make_shared<runtime::StaticTranslator>(DefaultProfile(), "我馬上回來。", ready);
}

std::string envelope(const std::string& code, const std::string& message) {
  return R"({"status":"error","code":")" + code + R"(","message":")" + message + R"("})";
}

TEST(HttpApi, HealthAnswersWithoutGuards) {
  Api api(fake());
  HttpClient client;
  auto health = client.send(Context::background(),
                            {"GET", api.url("/health"), {{"Origin", "https://example.com"}}, ""});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health->header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(
      health->body.rfind(
          R"({"ok":true,"apiVersion":"1","helperVersion":"0.6.0","backend":{"kind":"fake")", 0),
      0u);
  for (const char* method : {"POST", "HEAD"}) {
    auto refused = client.send(Context::background(), {method, api.url("/health"), {}, ""});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405) << method;
  }
  // HEAD gets the length of the answer but no body.
  auto head = client.send(Context::background(), {"HEAD", api.url("/health"), {}, ""});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(envelope("method_not_allowed", "Method is not allowed.").size()));
  EXPECT_EQ(api.post("", {}, "POST", "/health").body,
            envelope("method_not_allowed", "Method is not allowed."));
  auto other = client.send(Context::background(), {"GET", api.url("/translate/x"), {}, ""});
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found\n");
}

TEST(HttpApi, TranslateStatusesAndEnvelopes) {
  Api api(fake());
  const HttpHeaders good = Api::default_headers();
  struct Case {
    const char* name;
    std::string method;
    HttpHeaders headers;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string ok_fake =
      R"({"status":"ok","translation":"我馬上回來。","cache":"miss","superseded":false,"model":"marlo-en-zh-tw-0.6b"})";
  const Case cases[] = {
      {"translated", "POST", good, R"({"currentText":"I'll be right back."})", 200, ok_fake},
      {"GET", "GET", good, "", 405, envelope("method_not_allowed", "Method is not allowed.")},
      {"web page origin",
       "POST",
       {{"Origin", "https://example.com"}},
       "{}",
       403,
       envelope("forbidden_origin", "Origin is not allowed.")},
      {"no token",
       "POST",
       {{"Content-Type", "application/json"}},
       "{}",
       403,
       envelope("forbidden", "Missing or invalid local helper token.")},
      {"lower-case bearer",
       "POST",
       {{"Authorization", "bearer " + kToken}, {"Content-Type", "application/json"}},
       "{}",
       403,
       envelope("forbidden", "Missing or invalid local helper token.")},
      {"token with trailing space",
       "POST",
       {{"Authorization", "Bearer " + kToken + "x"}, {"Content-Type", "application/json"}},
       "{}",
       403,
       envelope("forbidden", "Missing or invalid local helper token.")},
      {"text/plain",
       "POST",
       {{"Authorization", "Bearer " + kToken}, {"Content-Type", "text/plain"}},
       "{}",
       415,
       envelope("unsupported_content_type", "Content-Type must be application/json.")},
      {"media type in capitals",
       "POST",
       {{"Authorization", "Bearer " + kToken}, {"Content-Type", "APPLICATION/JSON"}},
       "{}",
       415,
       envelope("unsupported_content_type", "Content-Type must be application/json.")},
      {"charset accepted",
       "POST",
       {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json; charset=utf-8"}},
       R"({"currentText":"x"})",
       200,
       ok_fake},
      {"not JSON", "POST", good, "{", 400,
       envelope("invalid_json", "Request body must be valid JSON.")},
      {"array", "POST", good, "[1]", 400,
       envelope("invalid_json", "Request body must be valid JSON.")},
      {"null", "POST", good, "null", 422,
       envelope("unsupported_request", "Missing currentText or legacy text field.")},
      {"context limit 9", "POST", good, R"({"currentText":"x","contextLimit":9})", 400,
       envelope("invalid_context_size", "contextLimit must be between 0 and 8.")},
      {"no text", "POST", good, R"({"other":1})", 422,
       envelope("unsupported_request", "Missing currentText or legacy text field.")},
      {"5000-byte text", "POST", good, R"({"currentText":")" + std::string(5000, 'a') + "\"}", 413,
       envelope("text_too_large", "Subtitle text is too large.")},
      {"lone surrogate", "POST", good, R"({"currentText":"Wow \ud83d"})", 200, ok_fake},
      {"invalid UTF-8", "POST", good, "{\"currentText\":\"caf\xe9\"}", 200, ok_fake},
      {"number out of range", "POST", good, R"({"currentText":"x","cueSequence":1e400})", 400,
       envelope("invalid_field", "cueSequence must be a non-negative integer.")},
      {"number out of range elsewhere", "POST", good, R"({"currentText":"x","extra":-1e999})", 200,
       ok_fake},
      {"256-byte identifiers", "POST", good,
       R"({"currentText":"x","sessionId":")" + std::string(256, 's') + R"(","cueId":")" +
           std::string(256, 'c') + "\"}",
       200, ok_fake},
      {"257-byte session id", "POST", good,
       R"({"currentText":"x","sessionId":")" + std::string(257, 's') + "\"}", 413,
       envelope("text_too_large", "sessionId and cueId must be at most 256 bytes.")},
      {"30 KB cue id", "POST", good,
       R"({"currentText":"x","cueId":")" + std::string(30000, 'c') + "\"}", 413,
       envelope("text_too_large", "sessionId and cueId must be at most 256 bytes.")},
      {"blank text", "POST", good, R"({"currentText":"  "})", 200,
       R"({"status":"ok","translation":"","cache":"none","superseded":false,"model":"marlo-en-zh-tw-0.6b"})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = api.post(c.body, c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
  }
}

TEST(HttpApi, BodyLimitIs32768Bytes) {
  Api api(fake());
  std::string exact = R"({"currentText":"x","pad":")";
  exact += std::string(32768 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 32768u);
  EXPECT_EQ(api.post(exact).status, 200);
  std::string over = exact;
  over.insert(over.size() - 2, "p");
  HttpResponse r = api.post(over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, envelope("request_too_large", "Request body is too large."));
}

TEST(HttpApi, CrossOriginRules) {
  Api api(fake());
  HttpClient client;
  auto preflight = client.send(Context::background(),
                               {"OPTIONS", api.url("/translate"), {{"Origin", kOrigin}}, ""});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(preflight->header("Vary"), "Origin");
  EXPECT_EQ(preflight->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(preflight->header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  // A preflight needs neither token nor origin.
  auto bare = client.send(Context::background(), {"OPTIONS", api.url("/translate"), {}, ""});
  EXPECT_EQ(bare->status, 204);
  // Error answers to an allowed origin carry the headers, so the page can read them.
  HttpResponse error = api.post("{", {{"Origin", kOrigin},
                                      {"Authorization", "Bearer " + kToken},
                                      {"Content-Type", "application/json"}});
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.header("Access-Control-Allow-Origin"), kOrigin);

  Config listed = Api::default_config();
  listed.AllowedOrigins = {kOrigin};
  Api strict(fake(), listed);
  HttpResponse other = strict.post("{}", {{"Origin", "chrome-extension://other/"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, envelope("forbidden_origin", "Origin is not allowed."));
  HttpResponse allowed =
      strict.post(R"({"currentText":"x"})", {{"Origin", kOrigin},
                                             {"Authorization", "Bearer " + kToken},
                                             {"Content-Type", "application/json"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), kOrigin);
}

TEST(HttpApi, EmptyCueNamesTheLoadedModel) {
  Config config = Api::default_config();
  config.ModelID = "marlo-en-zh-tw-1.7b";
  Api api(fake(), config);
  EXPECT_EQ(
      api.post(R"({"currentText":""})").body,
      R"({"status":"ok","translation":"","cache":"none","superseded":false,"model":"marlo-en-zh-tw-1.7b"})");
}

TEST(HttpApi, EmptyTokenSwitchesTheCheckOff) {
  Config open = Api::default_config();
  open.Token = "";
  Api api(fake(), open);
  EXPECT_EQ(api.post(R"({"currentText":"x"})", {{"Content-Type", "application/json"}}).status, 200);
}

TEST(HttpApi, TranslatorFailures) {
  Api not_ready(fake(false));
  HttpResponse r503 = not_ready.post(R"({"currentText":"x"})");
  EXPECT_EQ(r503.status, 503);
  EXPECT_EQ(r503.body, envelope("model_not_ready", "Model is not loaded yet."));

  auto unreachable = runtime::LlamaClient::NewLlamaClient(
      "http://127.0.0.1:1", runtime::ServerOwner::outside, DefaultProfile());
  Api gone(session::Service::NewService(unreachable, DefaultProfile()));
  HttpResponse r504 = gone.post(R"({"currentText":"x"})");
  EXPECT_EQ(r504.status, 504);
  EXPECT_EQ(r504.body, envelope("backend_timeout", "Backend request failed."));
}

TEST(HttpApi, WaitingOnAnIdenticalTranslationTimesOut) {
  auto holding = std::make_shared<HoldingTranslator>();
  Config quick = Api::default_config();
  quick.RequestTimeout = 300ms;
  Api api(session::Service::NewService(holding, DefaultProfile()), quick);
  // The first request starts the call; the second waits for it and passes its limit.
  std::thread first([&] { (void)api.post(R"({"currentText":"same"})"); });
  ASSERT_TRUE(holding->entered.wait_for(5s));
  HttpResponse waiting = api.post(R"({"currentText":"same"})");
  EXPECT_EQ(waiting.status, 408);
  EXPECT_EQ(waiting.body, envelope("request_timeout", "Translation request timed out."));
  holding->release.set();
  first.join();
}

Socket connect_raw(int port) {
  return connect_loopback(port);
}

TEST(HttpApi, ClientThatGoesAwayCancelsItsTranslation) {
  auto holding = std::make_shared<HoldingTranslator>();
  Api api(holding);
  Socket fd = connect_raw(api.port());
  const std::string body = R"({"currentText":"x"})";
  std::string request =
      "POST /translate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
      "\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(send_bytes(fd, request.data(), request.size()), static_cast<long>(request.size()));
  ASSERT_TRUE(holding->entered.wait_for(5s));
  close_socket(fd);
  EXPECT_TRUE(holding->ended_by_context.wait_for(2s));
}

TEST(HttpApi, SlowHeadersAreCutOffAndIdleConnectionsBlockNobody) {
  Api api(fake());
  std::vector<Socket> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(connect_raw(api.port()));
  }
  auto start = Clock::now();
  EXPECT_EQ(api.post(R"({"currentText":"x"})").status, 200);
  EXPECT_LT(Clock::now() - start, 2s);

  Socket slow = connect_raw(api.port());
  const std::string head = "GET /health HTTP/1.1\r\nHost: a-very-slow-client\r\n";
  start = Clock::now();
  bool cut = false;
  for (char c : head + std::string(200, ' ')) {
    if (send_bytes(slow, &c, 1) != 1) {
      cut = true;
      break;
    }
    char probe;
    if (receive_bytes(slow, &probe, 1, true) == 0) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  auto lasted = Clock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_GE(lasted, 4500ms);
  EXPECT_LT(lasted, 7s);
  close_socket(slow);
  for (Socket fd : idle) {
    close_socket(fd);
  }
}

// Reads from a raw connection until `marker` has arrived, the peer closes, or 5
// seconds pass; returns what arrived.
std::string read_until(Socket fd, const std::string& marker) {
  std::string got;
  auto deadline = Clock::now() + 5s;
  while (got.find(marker) == std::string::npos && Clock::now() < deadline) {
    if (!wait_readable(fd, 100)) {
      continue;
    }
    char chunk[4096];
    long n = receive_bytes(fd, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(HttpApi, ExpectContinueIsAnsweredBeforeTheBody) {
  Api api(fake());
  Socket fd = connect_raw(api.port());
  const std::string body = R"({"currentText":")" + std::string(2000, 'a') + R"("})";
  std::string head = "POST /translate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                     "\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(send_bytes(fd, head.data(), head.size()), static_cast<long>(head.size()));
  std::string interim = read_until(fd, "\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_EQ(send_bytes(fd, body.data(), body.size()), static_cast<long>(body.size()));
  std::string answer = read_until(fd, "}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  close_socket(fd);
}

TEST(HttpApi, UnreadableRequestsAreAnsweredAndClosed) {
  Api api(fake());
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad version", "GET /health HTTP/9.Z\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header block over 64 KiB",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    Socket fd = connect_raw(api.port());
    (void)send_bytes(fd, c.request.data(), c.request.size());
    std::string answer = read_until(fd, "\n\n\n");  // read until the server closes
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
    close_socket(fd);
  }
}

TEST(HttpApi, ClientLeavingASharedTranslationDoesNotFailTheOthers) {
  // A slow llama-server: every completion waits until the test releases it.
  Event entered, release;
  testing::ScriptedServer* self = nullptr;
  testing::ScriptedServer backend([&](const testing::ScriptedRequest& r) {
    if (r.path == "/completion") {
      entered.set();
      wait_any({release, self->stopping()});
    }
    return testing::ScriptedResponse{200, R"({"content":"等等"})"};
  });
  self = &backend;
  auto service = session::Service::NewService(
      runtime::LlamaClient::NewLlamaClient(backend.url(), runtime::ServerOwner::outside,
                                           DefaultProfile()),
      DefaultProfile());
  Event joined, left;
  service->observe_shared_calls([&](session::Service::SharedCallEvent e) {
    (e == session::Service::SharedCallEvent::joined ? joined : left).set();
  });
  Api api(service);
  // A starts the translation over a raw connection that it then drops.
  Socket a = connect_raw(api.port());
  const std::string body = R"({"currentText":"Wait."})";
  std::string request =
      "POST /translate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
      "\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(send_bytes(a, request.data(), request.size()), static_cast<long>(request.size()));
  ASSERT_TRUE(entered.wait_for(5s));
  // B asks for the same cue and waits for A's call.
  auto b = std::async(std::launch::async, [&] { return api.post(body); });
  ASSERT_TRUE(joined.wait_for(5s));
  close_socket(a);
  EXPECT_TRUE(left.wait_for(5s));
  release.set();
  HttpResponse answer = b.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(R"("translation":"等等")"), std::string::npos) << answer.body;
  // One translation for both (the warm-up of the next cue may follow it).
  const auto requests = backend.requests();
  auto translations = std::count_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.body.find(R"("n_predict":0)") == std::string::npos;
  });
  EXPECT_EQ(translations, 1);
}

// A whole translation request as raw bytes, for clients that hold their connection.
std::string raw_translate(int port, const std::string& body) {
  return "POST /translate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

Socket send_raw(int port, const std::string& request) {
  Socket fd = connect_raw(port);
  EXPECT_EQ(send_bytes(fd, request.data(), request.size()), static_cast<long>(request.size()));
  return fd;
}

TEST(HttpApi, OnlyLoopbackNamesWithTheServersPortAreServed) {
  Api api(fake());
  const std::string port = std::to_string(api.port());
  const std::string other_port = std::to_string(api.port() == 65535 ? 1 : api.port() + 1);
  struct Case {
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"[::1]:" + port, true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:" + other_port, false},
      {"rebound.example:" + port, false},
      {"127.0.0.1.nip.io:" + port, false},
      {"localhost.:" + port, false},
      {"", false},
  };
  HttpClient client;
  for (const Case& c : cases) {
    auto health =
        client.send(Context::background(), {"GET", api.url("/health"), {{"Host", c.host}}, ""});
    ASSERT_TRUE(health) << c.host;
    HttpHeaders headers = Api::default_headers();
    headers.emplace_back("Host", c.host);
    HttpResponse translated = api.post(R"({"currentText":"x"})", headers);
    if (c.served) {
      EXPECT_EQ(health->status, 200) << c.host;
      EXPECT_EQ(translated.status, 200) << c.host;
    } else {
      for (const HttpResponse* r : {&*health, &translated}) {
        EXPECT_EQ(r->status, 403) << c.host;
        EXPECT_EQ(r->body, envelope("forbidden_host", "Host is not allowed.")) << c.host;
      }
    }
  }
  // HTTP/1.0 allows leaving the name out; the server does not.
  Socket fd = send_raw(api.port(), "GET /health HTTP/1.0\r\n\r\n");
  std::string answer = read_until(fd, "}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  close_socket(fd);
}

TEST(HttpApi, RequestsPastTheHandlerThreadsAndQueueGet503) {
  auto holding = std::make_shared<HoldingTranslator>();
  Api api(holding, Api::default_config(), [](HttpServerOptions& o) {
    o.handler_threads = 2;
    o.queued_requests = 1;
  });
  std::vector<Socket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(send_raw(api.port(), raw_translate(api.port(), R"({"currentText":"x"})")));
  }
  ASSERT_TRUE(holding->wait_for_holding(2));
  HttpResponse busy = api.post(R"({"currentText":"y"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, envelope("server_busy", "Server is busy, please retry."));
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.header("Content-Type"), "application/json; charset=utf-8");
  // Nothing taken is lost: the three held requests are all answered once released.
  holding->release.set();
  for (Socket fd : held) {
    std::string answer = read_until(fd, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    close_socket(fd);
  }
}

// Cues asked for ahead have a lane of their own (2 running, 8 waiting, then
// "ahead_busy"): however many there are, a current cue finds a handler thread at once.
TEST(HttpApi, LookAheadHasALaneOfItsOwn) {
  auto holding = std::make_shared<HoldingTranslator>();
  Api api(holding);
  std::vector<Socket> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(send_raw(
        api.port(), raw_translate(api.port(), R"({"currentText":"ahead )" + std::to_string(i) +
                                                  R"(","priority":"ahead"})")));
  }
  ASSERT_TRUE(holding->wait_for_holding(2));
  HttpResponse busy = api.post(R"({"currentText":"one more","priority":"ahead"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, envelope("ahead_busy", "Too many cues asked for ahead; ask again later."));
  held.push_back(send_raw(api.port(), raw_translate(api.port(), R"({"currentText":"now"})")));
  EXPECT_TRUE(holding->wait_for_holding(3)) << "the current cue waited behind look-ahead";
  holding->release.set();
  for (Socket fd : held) {
    std::string answer = read_until(fd, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    close_socket(fd);
  }
}

// The time limit counts from the reading of a request, the wait for a handler thread
// included: with one thread and a translator that never answers, the third request
// queued is answered when its own limit passes, not three limits later.
TEST(HttpApi, TheTimeLimitIncludesTheWaitForAHandlerThread) {
  auto holding = std::make_shared<HoldingTranslator>();
  Config quick = Api::default_config();
  quick.RequestTimeout = 1s;
  Api api(holding, quick, [](HttpServerOptions& o) { o.handler_threads = 1; });
  auto sent = Clock::now();
  std::vector<Socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(
        send_raw(api.port(),
                 raw_translate(api.port(), R"({"currentText":"x)" + std::to_string(i) + R"("})")));
  }
  for (Socket fd : queued) {
    std::string answer = read_until(fd, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    close_socket(fd);
  }
  EXPECT_LT(Clock::now() - sent, 2500ms) << "three limits one after another would be 3 s";
}

TEST(HttpApi, ConnectionsPastTheCapGet503AndClosingOneMakesRoom) {
  Api api(fake(), Api::default_config(), [](HttpServerOptions& o) { o.max_connections = 4; });
  std::vector<Socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_raw(api.port()));
  }
  // The server may not have taken all four yet; once it has, the fifth is refused.
  HttpResponse refused;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    refused = api.post(R"({"currentText":"x"})");
    if (refused.status == 503) {
      break;
    }
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, envelope("server_busy", "Server is busy, please retry."));
  close_socket(idle.back());
  idle.pop_back();
  HttpResponse served;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    served = api.post(R"({"currentText":"x"})");
    if (served.status == 200) {
      break;
    }
  }
  EXPECT_EQ(served.status, 200) << served.body;
  for (Socket fd : idle) {
    close_socket(fd);
  }
}

TEST(HttpApi, ABodyThatNeverComesIsCutOff) {
  Api api(fake(), Api::default_config(), [](HttpServerOptions& o) { o.body_timeout = 300ms; });
  std::string request = raw_translate(api.port(), std::string(100, ' '));
  request.resize(request.size() - 90);  // the headers and ten bytes of the body
  auto start = Clock::now();
  Socket fd = send_raw(api.port(), request);
  std::string answer = read_until(fd, "never");
  auto lasted = Clock::now() - start;
  // Answered when its limit passes, then closed.
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(envelope("request_timeout", "Request body did not arrive in time.")),
            std::string::npos)
      << answer;
  EXPECT_GE(lasted, 250ms);
  EXPECT_LT(lasted, 3s);
  close_socket(fd);
}

// A client that half-closes after its request (as `printf ... | nc -N` does) still
// gets its answer; the interim 100 it may read before it is allowed by HTTP/1.1.
TEST(HttpApi, AClientThatHalfClosesGetsItsAnswer) {
  auto holding = std::make_shared<HoldingTranslator>();
  Api api(holding);
  Socket fd = send_raw(api.port(), raw_translate(api.port(), R"({"currentText":"x"})"));
  ASSERT_TRUE(holding->entered.wait_for(5s));
  shutdown_sending(fd);
  // The translation is not cancelled by the end of the client's input.
  EXPECT_FALSE(holding->ended_by_context.wait_for(300ms));
  holding->release.set();
  std::string answer = read_until(fd, "}");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("translation":"held")"), std::string::npos) << answer;
  close_socket(fd);
}

TEST(HttpApi, StoppingAnswersEveryRequestInFlight) {
  auto holding = std::make_shared<HoldingTranslator>();
  Api api(holding);
  std::vector<Socket> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(send_raw(
        api.port(),
        raw_translate(api.port(), R"({"currentText":"cue )" + std::to_string(i) + R"("})")));
  }
  // Eight run (one per handler thread); the rest wait in the queue.
  ASSERT_TRUE(holding->wait_for_holding(8));
  for (auto deadline = Clock::now() + 5s;
       api.requests_in_flight() < 100 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);  // the server reads the requests; nothing to wait on
  }
  ASSERT_EQ(api.requests_in_flight(), 100u);
  api.stop();
  int answered = 0;
  for (Socket fd : clients) {
    std::string answer = read_until(fd, "\n\n\n");  // everything, until the server closes
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer;
    if (answer.find(R"("code":"request_canceled")") != std::string::npos) {
      ++answered;
    }
    close_socket(fd);
  }
  EXPECT_EQ(answered, 100);
}

// Linux only: it takes every descriptor with a lowered RLIMIT_NOFILE; Windows has no
// such limit on sockets.
#ifndef _WIN32
// The CPU time this process has used.
std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(HttpApi, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type check reads memory through a pipe it opens for the purpose; with no
  // descriptor left it cannot, and reports a false "invalid vptr".
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot work with";
#endif
  Api api(fake());
  ASSERT_EQ(api.post(R"({"currentText":"x"})").status, 200);
  // Three clients are made first; then every free descriptor is taken, so that the
  // server cannot accept them.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(api.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // A second of failing accepts: a loop that re-armed at once would burn that second.
  auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  auto cpu_used = process_cpu_time() - cpu_before;
  EXPECT_LT(cpu_used, 250ms) << "the accept loop spins";
  for (int fd : fillers) {
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // With descriptors back, the waiting clients are served (the wait is at most 1 s).
  const std::string health =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) + "\r\n\r\n";
  for (int fd : clients) {
    ASSERT_EQ(send_bytes(fd, health.data(), health.size()), static_cast<long>(health.size()));
    std::string answer = read_until(fd, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    close_socket(fd);
  }
}
#endif

}  // namespace
}  // namespace kestrova::server
