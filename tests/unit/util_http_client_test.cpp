/*
 * Runs the HTTP client against servers on this machine and checks what a caller gets back. Most
 * tests start a ScriptedServer whose handler decides the answer, send a request under a Context,
 * then look at the response or the kind and text of the error. An HTTP status such as 302 is still
 * a successful result; errors stand for requests that were cancelled, timed out, could not connect
 * or were refused. One test compares URL origins without any server.
 */
#include "util/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scripted_server.hpp"
#include "test_support.hpp"
#include "util/url.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

TEST(HttpClient, SendsMethodHeadersAndBody) {
  // The handler echoes what it received, so comparing one body checks the method, path, content
  // type and request body together.
  ScriptedServer server([](const ScriptedRequest& r) {
    return ScriptedResponse{
        201,
        r.method + " " + r.path + " " + r.headers.at("content-type") + " " + r.body,
        {{"X-Answer", "42"}}};
  });
  HttpClient client;
  auto response = client.send(
      Context::background(),
      {"POST", server.url() + "/completion", {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "POST /completion application/json {\"a\":1}");
  // The header was sent as "X-Answer", so the lookup must ignore case.
  EXPECT_EQ(response->header("x-answer"), "42");
  EXPECT_FALSE(response->truncated);
}

TEST(HttpClient, ReusesTheConnectionBetweenRequests) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{200, "ok"}; });
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto response = client.send(Context::background(), {"GET", server.url() + "/health", {}, {}});
    ASSERT_TRUE(response);
  }
  // Counted on the server's side: a client that opened a new connection for each request would
  // give 5.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, CancellingTheContextEndsAnInFlightRequestWithin50ms) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.hang = true}; });
  HttpClient client;
  Context ctx = Context::background().with_cancel();
  // Holds a time point as its raw tick count, so that it can be shared between threads through an
  // atomic.
  std::atomic<Clock::rep> cancelled_at{0};
  // The context is captured by copy, and cancelling the copy must reach the send below, so copies
  // share their cancellation state. The thread is declared after the server, client and counter it
  // depends on or overlaps with, so it is joined before they are destroyed.
  std::jthread canceller([ctx, &cancelled_at, &server] {
    (void)server.wait_for_requests(1, 5s);  // cancelled while the request is in flight
    // Stored before cancel(), because send may return at once afterwards and the main thread then
    // reads this value.
    cancelled_at = Clock::now().time_since_epoch().count();
    ctx.cancel();
  });
  // Blocks here until the other thread cancels, since the server never answers.
  auto response = client.send(ctx, {"GET", server.url() + "/slow", {}, {}});
  auto returned_after_cancel =
      Clock::now() - Clock::time_point(Clock::duration(cancelled_at.load()));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::canceled)) << response.error().message();
  EXPECT_LT(returned_after_cancel, 50ms);
  EXPECT_EQ(response.error().message(), "Get \"" + server.url() + "/slow\": context canceled");
}

TEST(HttpClient, ContextDeadlineAndOwnTimeLimitAreDeadlineErrors) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.hang = true}; });
  HttpClient client;
  // Here the context carries the limit; further down the client does, under a background context.
  // Both must surface as the same kind, so callers need not know which limit ran out.
  auto by_context =
      client.send(Context::background().with_timeout(50ms), {"GET", server.url(), {}, {}});
  ASSERT_FALSE(by_context);
  EXPECT_TRUE(by_context.error().is(ErrorKind::deadline_exceeded));

  HttpClient limited(HttpClientOptions{.timeout = 100ms});
  auto start = Clock::now();
  auto by_limit = limited.send(Context::background(), {"GET", server.url(), {}, {}});
  ASSERT_FALSE(by_limit);
  EXPECT_TRUE(by_limit.error().is(ErrorKind::deadline_exceeded)) << by_limit.error().message();
  // A loose bound for a 100ms limit: it shows that the request ended because of the limit without
  // depending on exact timing.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  HttpClient client;
  // Port 1 on loopback has no listener here.
  auto response = client.send(Context::background(), {"GET", "http://127.0.0.1:1/health", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().is(ErrorKind::canceled));
  // Compares the start of the message, because the words after it come from the connection failure
  // itself.
  EXPECT_NE(response.error().message().find("Get \"http://127.0.0.1:1/health\": "),
            std::string::npos);
}

#ifndef _WIN32
// The libcurl linked in must speak TLS, check the server's certificate, and look for
// trusted authorities where the system keeps them. A server on loopback with a
// self-signed certificate (made by the openssl program) must be refused for its
// certificate: no TLS would fail as an unsupported protocol instead, and no check
// would succeed.
TEST(HttpClient, HttpsChecksTheCertificateAgainstTheSystemsAuthorities) {
  testing::TempDir dir;
  // The -nodes option leaves the key unencrypted, so the server started below can load it without
  // asking for a passphrase.
  auto made = testing::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                    dir.file("key.pem"), "-out", dir.file("cert.pem"), "-subj",
                                    "/CN=127.0.0.1", "-days", "1"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Port 0 lets the system pick a free port, which s_server then reports in its ACCEPT line.
  testing::BackgroundProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", dir.file("cert.pem"), "-key", dir.file("key.pem"),
                                     "-www"});
  std::string accept = server.wait_for_line("ACCEPT 127.0.0.1:", 10s);
  ASSERT_FALSE(accept.empty()) << "openssl s_server did not start";
  std::string port = accept.substr(accept.rfind(':') + 1);

  HttpClient client(HttpClientOptions{.timeout = 10s});
  auto response = client.send(Context::background(), {"GET", "https://127.0.0.1:" + port, {}, {}});
  ASSERT_FALSE(response) << "a self-signed certificate was accepted";
  // Failure alone proves little, as a refused connection or a timeout would fail too; the text
  // must name the certificate.
  EXPECT_NE(response.error().message().find("certificate"), std::string::npos)
      << response.error().message();

  // A new handle reports the authorities file that libcurl uses by default. The string belongs to
  // libcurl: it must not be freed here, and it is read before the handle is cleaned up.
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  char* authorities = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_CAINFO, &authorities), CURLE_OK);
  ASSERT_NE(authorities, nullptr);
  EXPECT_STREQ(authorities, "/etc/ssl/certs/ca-certificates.crt");
  curl_easy_cleanup(easy);
}
#endif

TEST(HttpClient, BodyLimitKeepsTheFirstBytes) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{200, std::string(100000, 'x')};
  });
  // The server sends 100000 bytes against a limit of 1000. Going over is no error: the response
  // succeeds with the first 1000 bytes and truncated set, so callers that need the whole body must
  // check that flag.
  HttpClient client(HttpClientOptions{.max_body_bytes = 1000});
  auto response = client.send(Context::background(), {"GET", server.url(), {}, {}});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body.size(), 1000u);
  EXPECT_TRUE(response->truncated);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  ScriptedServer server([](const ScriptedRequest& r) {
    if (r.path == "/old") {
      return ScriptedResponse{302, "", {{"Location", "/new"}}};
    }
    return ScriptedResponse{200, "new place"};
  });
  // By default the redirect itself is the answer, and the caller sees 302.
  HttpClient plain;
  auto not_followed = plain.send(Context::background(), {"GET", server.url() + "/old", {}, {}});
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  // The Location header is the relative path "/new", which must be resolved against the server's
  // own address.
  HttpClient following(HttpClientOptions{.follow_redirects = true});
  auto followed = following.send(Context::background(), {"GET", server.url() + "/old", {}, {}});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "new place");
}

// A redirect is followed only where a request may go: https, or http to this machine.
TEST(HttpClient, ARedirectToPlainHttpElsewhereIsRefused) {
  ScriptedServer server([](const ScriptedRequest& r) {
    if (r.path == "/away") {
      return ScriptedResponse{302, "", {{"Location", "http://downloads.example.invalid/m.gguf"}}};
    }
    if (r.path == "/secure") {
      return ScriptedResponse{302, "", {{"Location", "https://127.0.0.1:1/m.gguf"}}};
    }
    return ScriptedResponse{404, ""};
  });
  HttpClient following(HttpClientOptions{.follow_redirects = true});
  auto away = following.send(Context::background(), {"GET", server.url() + "/away", {}, {}});
  ASSERT_FALSE(away);
  // The .invalid domain is reserved and does not resolve, so the request would fail even without
  // the rule. Checking the text proves that it was refused for its target.
  EXPECT_NE(away.error().message().find("redirected to http://downloads.example.invalid/m.gguf, "
                                        "which is neither https nor this machine"),
            std::string::npos)
      << away.error().message();
  // https anywhere is followed (here it cannot connect: a connection error, no refusal).
  auto secure = following.send(Context::background(), {"GET", server.url() + "/secure", {}, {}});
  ASSERT_FALSE(secure);
  EXPECT_EQ(secure.error().message().find("neither https"), std::string::npos);
}

TEST(Url, SameOriginIsSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // An omitted port equals the scheme's default, so ":443" matches no port under https. Hosts and
  // ports are compared whole: 4000 is a textual prefix of 40001, and the longer host begins with
  // the shorter one, yet neither pair matches. Letter case in the host is ignored, and text that
  // is no URL matches nothing.
  const Case cases[] = {
      {"https://huggingface.co", "https://huggingface.co/a/b/resolve/main/m.gguf", true},
      {"https://huggingface.co:443/", "https://huggingface.co/x", true},
      {"https://huggingface.co", "https://huggingface.co.evil.example/x", false},
      {"http://127.0.0.1:4000", "http://127.0.0.1:40001/x", false},
      {"http://127.0.0.1:4000", "https://127.0.0.1:4000/x", false},
      {"https://HuggingFace.co", "https://huggingface.co/x", true},
      {"https://huggingface.co", "not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(HttpClient, StreamHandlersCanRefuseTheBody) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{404, "missing"}; });
  HttpClient client;
  std::string seen;
  // The first handler sees the status and headers before any body data. Its error ends the stream
  // and comes back with its message unchanged, and the body handler is never called, so seen stays
  // empty.
  auto status = client.stream(
      Context::background(), {"GET", server.url(), {}, {}},
      [](int s, const HttpHeaders&) -> Result<void> {
        if (s != 200) {
          return fail("server returned HTTP " + std::to_string(s));
        }
        return {};
      },
      [&](std::string_view data) -> Result<void> {
        seen.append(data);
        return {};
      });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "server returned HTTP 404");
  EXPECT_EQ(seen, "");
}

TEST(HttpClient, ConcurrentRequestsFromOneClient) {
  ScriptedServer server([](const ScriptedRequest& r) { return ScriptedResponse{200, r.path}; });
  HttpClient client;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each path is unique, such as "/2-7", and the server echoes it, so a response delivered
        // to the wrong request shows up as a mismatch.
        std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        auto response = client.send(Context::background(), {"GET", server.url() + path, {}, {}});
        if (response && response->body == path) {
          ++ok;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so all 4 times 25 requests have finished before the count
  // is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
}  // namespace kestrova
