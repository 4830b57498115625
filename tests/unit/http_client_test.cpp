#include "util/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scripted_server.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

TEST(HttpClient, SendsMethodHeadersAndBody) {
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
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, CancellingTheContextEndsAnInFlightRequestWithin50ms) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.hang = true}; });
  HttpClient client;
  Context ctx = Context::background().with_cancel();
  std::atomic<Clock::rep> cancelled_at{0};
  std::jthread canceller([ctx, &cancelled_at, &server] {
    (void)server.wait_for_requests(1, 5s);  // cancelled while the request is in flight
    cancelled_at = Clock::now().time_since_epoch().count();
    ctx.cancel();
  });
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
  auto by_context =
      client.send(Context::background().with_timeout(50ms), {"GET", server.url(), {}, {}});
  ASSERT_FALSE(by_context);
  EXPECT_TRUE(by_context.error().is(ErrorKind::deadline_exceeded));

  HttpClient limited(HttpClientOptions{.timeout = 100ms});
  auto start = Clock::now();
  auto by_limit = limited.send(Context::background(), {"GET", server.url(), {}, {}});
  ASSERT_FALSE(by_limit);
  EXPECT_TRUE(by_limit.error().is(ErrorKind::deadline_exceeded)) << by_limit.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  HttpClient client;
  // Port 1 on loopback has no listener here.
  auto response = client.send(Context::background(), {"GET", "http://127.0.0.1:1/health", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().is(ErrorKind::canceled));
  EXPECT_NE(response.error().message().find("Get \"http://127.0.0.1:1/health\": "),
            std::string::npos);
}

TEST(HttpClient, BodyLimitKeepsTheFirstBytes) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{200, std::string(100000, 'x')};
  });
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
  HttpClient plain;
  auto not_followed = plain.send(Context::background(), {"GET", server.url() + "/old", {}, {}});
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  HttpClient following(HttpClientOptions{.follow_redirects = true});
  auto followed = following.send(Context::background(), {"GET", server.url() + "/old", {}, {}});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "new place");
}

TEST(HttpClient, StreamHandlersCanRefuseTheBody) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{404, "missing"}; });
  HttpClient client;
  std::string seen;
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
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        auto response = client.send(Context::background(), {"GET", server.url() + path, {}, {}});
        if (response && response->body == path) {
          ++ok;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
}  // namespace kestrova
