/*
 * Exercises LlamaClient across its HTTP boundary: the bodies it sends, how it reads answers, the
 * errors and health it reports, and the warm-ups it sends ahead of the next cue. Tests that depend
 * on real model behaviour start a llama-server, while the others use a ScriptedServer that records
 * requests and returns chosen answers; two tests put a scripted server in front of a real one to
 * see both sides. PrefillNext hands its work to the background, so a test calls wait_prefills_idle
 * before it counts or reads requests. LastError is state kept by the client between calls, which
 * is why several tests check it after each step.
 */
#include "runtime/llama_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llama_server_fixture.hpp"
#include "runtime/assembly.hpp"
#include "runtime/prompt.hpp"
#include "scripted_server.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

// Fills the request directly without decoding it, so text and context reach the client untrimmed.
// The default limit of 1 equals the default profile's SubtitleContextLines.
TranslateRequest cue(std::string text, std::vector<std::string> context = {},
                     std::int64_t limit = 1) {
  TranslateRequest r;
  r.CurrentText = std::move(text);
  r.ContextLines = std::move(context);
  r.ContextLimit = limit;
  r.SourceLanguage = "en";
  r.TargetLanguage = "zh-Hant";
  return r;
}

TEST(LlamaClient, TranslatesWithARealServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::RealLlamaServer server(fixture);
  // A server that could not start describes the reason in failure(), so comparing with "" prints
  // that reason when the test stops.
  ASSERT_EQ(server.failure(), "");
  Profile profile = DefaultProfile();
  // Trailing slashes reach the same /completion address.
  auto client = LlamaClient::NewLlamaClientWithBackend(server.url() + "//", ServerOwner::kestrova,
                                                       "llama.cpp-cpu", profile);
  EXPECT_EQ(client->BaseURL, server.url());
  TranslateRequest request = cue("I'll be right back.", {"Wait here."});
  auto result = client->Translate(Context::background(), request);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Cache, runtime::CacheUse::miss);
  EXPECT_FALSE(result->Superseded);
  EXPECT_EQ(result->Model, "marlo-en-zh-tw-0.6b");

  // The same prompt sent directly (greedy decoding is deterministic) cleans to the
  // same translation.
  JsonWriter body;
  // The body repeats by hand what the client sends under the default profile: n_predict 24, cached
  // prompt, temperature 0. If that profile changes, these values must follow, or the two answers
  // may differ.
  body.begin_object()
      .field("cache_prompt", true)
      .field("n_predict", 24)
      .field("prompt", BuildPrompt(request.CurrentText, request.ContextLines))
      .key("stop")
      .begin_array()
      .value("<|im_end|>")
      .end_array()
      .field("temperature", 0)
      .end_object();
  HttpClient direct;
  auto raw = direct.send(
      Context::background(),
      {"POST", server.url() + "/completion", {{"Content-Type", "application/json"}}, body.take()});
  ASSERT_TRUE(raw);
  auto content = Json::parse(raw->body).at("content").get<std::string>();
  // The raw content goes through CleanTranslation first, because the client returns cleaned text.
  EXPECT_EQ(result->Translation, CleanTranslation(content));
  EXPECT_EQ(client->LastError(), "");
}

// A line and context the server's context cannot hold is the request's fault (413
// text_too_large), not the server's (a 503 says "try later", which cannot help).
TEST(LlamaClient, ARequestLargerThanTheContextIsTooLarge) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  // One slot (-np 1) gets the whole context of 128 tokens, so the size that must be exceeded is
  // known.
  testing::RealLlamaServer server(fixture, fixture.model, {"-c", "128", "-np", "1"});
  ASSERT_EQ(server.failure(), "");
  auto client = LlamaClient::NewLlamaClientWithBackend(server.url(), ServerOwner::kestrova,
                                                       "llama.cpp-cpu", DefaultProfile());
  // 200 words need more than 128 tokens, even before the prompt's own markers are added.
  std::string line;
  for (int i = 0; i < 200; ++i) {
    line += "word ";
  }
  auto result = client->Translate(Context::background(), cue(line, {}));
  ASSERT_FALSE(result);
  // The coded error may sit below a wrapping one, so it is looked up in the chain. find gives a
  // null pointer when there is none, hence the check before status() is read.
  const Error* coded = result.error().find(ErrorKind::coded);
  ASSERT_NE(coded, nullptr) << result.error().message();
  EXPECT_EQ(coded->status(), 413);
  EXPECT_NE(result.error().message().find("do not fit the model's context"), std::string::npos)
      << result.error().message();
}

// One client is used before and after its server stops, which shows that health is asked for anew
// on each call and not remembered.
TEST(LlamaClient, HealthOfALiveAndAStoppedServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::RealLlamaServer server(fixture);
  ASSERT_EQ(server.failure(), "");
  auto client =
      LlamaClient::NewLlamaClient(server.url() + "/", ServerOwner::kestrova, DefaultProfile());
  HealthRecord live = client->Health(Context::background());
  EXPECT_TRUE(live.OK);
  EXPECT_FALSE(live.Loading);
  EXPECT_EQ(live.APIVersion, "1");
  EXPECT_EQ(live.HelperVersion, "0.6.0");
  EXPECT_EQ(live.Backend.Kind, "llama.cpp");
  EXPECT_TRUE(live.Backend.Ready);
  EXPECT_TRUE(live.Backend.Owned);
  EXPECT_EQ(live.Model.Status, ModelStatus::ready);
  EXPECT_EQ(live.Model.Version, "2026.10");
  EXPECT_EQ(live.Profile, "default");
  EXPECT_EQ(live.LastError, "");

  // Only the process ends here; the server object still supplies the url() needed for the expected
  // message below.
  server.stop();
  HealthRecord down = client->Health(Context::background());
  EXPECT_FALSE(down.OK);
  EXPECT_FALSE(down.Backend.Ready);
  EXPECT_EQ(down.Model.Status, ModelStatus::missing);
  // Why, without the server's address (health records reach the front doors' callers).
  EXPECT_EQ(down.LastError,
            "llama-server health check failed: couldn't connect to server: connection refused");
  // The report's error is not recorded as the client's last error.
  EXPECT_EQ(client->LastError(), "");
  // A refused connection gets the same code and status as a server that is too slow,
  // backend_timeout with 504. Unlike the health check, a failed translation is recorded in
  // LastError.
  auto failed = client->Translate(Context::background(), cue("Hello."));
  ASSERT_FALSE(failed);
  EXPECT_EQ(describe(failed.error()).Code, "backend_timeout");
  EXPECT_EQ(describe(failed.error()).HTTPStatus, 504);
  // The error itself names the server, for a file's translation to tell.
  EXPECT_EQ(failed.error().message(),
            "llama-server at " + server.url() +
                " did not answer: couldn't connect to server: connection refused");
  EXPECT_EQ(client->LastError(),
            "llama-server request failed: couldn't connect to server: connection refused");
  EXPECT_EQ(client->LastError().find("127.0.0.1"), std::string::npos);
}

TEST(LlamaClient, PrefillReachesARealServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::RealLlamaServer real(fixture);
  ASSERT_EQ(real.failure(), "");
  // A recording pass-through in front of the real server.
  HttpClient forward;
  // The proxy's handler runs on another thread than the test, so both take this lock around
  // statuses.
  std::mutex mu;
  std::vector<int> statuses;
  ScriptedServer proxy([&](const ScriptedRequest& r) {
    auto answer = forward.send(
        Context::background(),
        {r.method, real.url() + r.path, {{"Content-Type", "application/json"}}, r.body});
    std::lock_guard lock(mu);
    // -1 records that the real server gave no answer, while the client is sent a 502 in that case.
    statuses.push_back(answer ? answer->status : -1);
    return ScriptedResponse{answer ? answer->status : 502, answer ? answer->body : ""};
  });
  auto client = LlamaClient::NewLlamaClient(proxy.url(), ServerOwner::kestrova, DefaultProfile());
  client->PrefillNext(cue("How are you?", {"Hello."}, 1));
  // Without this wait the request might not have been sent yet when the next line counts it.
  ASSERT_TRUE(client->wait_prefills_idle(30s));
  ASSERT_EQ(proxy.requests().size(), 1u);
  auto body = Json::parse(proxy.requests()[0].body);
  EXPECT_EQ(proxy.requests()[0].path, "/completion");
  // The warm-up is the start of the next cue's prompt: the current line has moved into the
  // context, and the part after CUR: is still open. With a limit of 1 it pushes out "Hello.".
  // n_predict 0 makes the server evaluate the prompt into its cache without generating any text.
  EXPECT_EQ(
      proxy.requests()[0].body,
      R"({"cache_prompt":true,"n_predict":0,"prompt":"\u003c|im_start|\u003euser\nCTX:\nHow are you?\n\nCUR:\n","stream":false,"temperature":0})");
  std::lock_guard lock(mu);
  EXPECT_EQ(statuses[0], 200);
}

// The comparison is byte for byte, so it fixes the key order, the escapes for angle brackets, and
// a temperature written as 0 and not 0.0. A translation carries stop and no stream key; a warm-up
// is the other way round.
TEST(LlamaClient, RequestBodyHasSortedKeysAndIntegerTemperature) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{200, R"({"content":"x"})"};
  });
  auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, DefaultProfile());
  ASSERT_TRUE(client->Translate(Context::background(), cue("Hi", {"a"})));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(
      server.requests()[0].body,
      R"({"cache_prompt":true,"n_predict":24,"prompt":"\u003c|im_start|\u003euser\nCTX:\na\n\nCUR:\nHi\u003c|im_end|\u003e\n\u003c|im_start|\u003eassistant\n","stop":["\u003c|im_end|\u003e"],"temperature":0})");
}

TEST(LlamaClient, AnswersThatAreNotTranslations) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* code;  // empty: success
    const char* translation;
    const char* last_error;
  };
  // A missing or null content, or a null body, is a success with an empty translation, but a
  // content of another type is malformed. In the long row the body is 14 bytes over 1 MiB, so a
  // reader that stops at 1 MiB loses the closing quote and brace and cannot parse it. In the
  // cleaned row both the leading role word and the end marker are removed.
  const Case cases[] = {
      {"empty object", 200, "{}", "", "", ""},
      {"null", 200, "null", "", "", ""},
      {"null content", 200, R"({"content":null,"other":1})", "", "", ""},
      {"cleaned content", 200, R"({"content":"assistant\n\u6211<|im_end|>"})", "", "\u6211", ""},
      {"not JSON", 200, "<html>", "backend_malformed_json", "", "backend returned malformed JSON"},
      {"numeric content", 200, R"({"content":5})", "backend_malformed_json", "",
       "backend returned malformed JSON"},
      {"array", 200, "[]", "backend_malformed_json", "", "backend returned malformed JSON"},
      {"cut at 1 MiB", 200, R"({"content":")" + std::string(1 << 20, 'x') + "\"}",
       "backend_malformed_json", "", "backend returned malformed JSON"},
      {"503", 503, "busy", "backend_error", "", "backend status 503"},
      {"404", 404, "", "backend_error", "", "backend status 404"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const ScriptedRequest& r) {
      // Health checks get 200 whatever the row says, so the row's status and body affect only the
      // translation.
      if (r.path == "/health") {
        return ScriptedResponse{200, "{}"};
      }
      return ScriptedResponse{c.status, c.body};
    });
    auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, DefaultProfile());
    auto result = client->Translate(Context::background(), cue("Hi"));
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->Cache, runtime::CacheUse::miss) << c.name;
      EXPECT_EQ(result->Translation, c.translation) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(describe(result.error()).Code, c.code) << c.name;
    }
    // After a success this is "", and after a failure it is the short message, not the body the
    // server sent.
    EXPECT_EQ(client->LastError(), c.last_error) << c.name;
    // A failed translation does not make the server unhealthy in the report.
    HealthRecord health = client->Health(Context::background());
    EXPECT_TRUE(health.OK) << c.name;
    EXPECT_EQ(health.LastError, c.last_error) << c.name;
  }
}

TEST(LlamaClient, AServerThatNeverAnswersTimesOut) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.hang = true}; });
  auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, DefaultProfile());
  // The callers' contexts carry the limits of translations; the client's own is a
  // backstop far behind them.
  EXPECT_GE(client->HTTPClient.options().timeout, std::chrono::minutes(30));
  // The option is changed on the client already built and applies to its next request.
  client->HTTPClient.options().timeout = 200ms;
  auto start = Clock::now();
  auto result = client->Translate(Context::background(), cue("Hi"));
  ASSERT_FALSE(result);
  EXPECT_EQ(describe(result.error()).Code, "backend_timeout");
  // The lower bound shows that the client waited for its timeout and did not fail at once; 10 ms
  // are left for clock differences. The upper bound shows that the short limit was used and not
  // the long backstop.
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE(client->LastError().empty());
}

TEST(LlamaClient, CancelledRequestIsABackendTimeout) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.hang = true}; });
  auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, DefaultProfile());
  Context ctx = Context::background().with_cancel();
  // The thread holds its own copy of ctx, and cancelling that copy also cancels the one passed to
  // Translate, so copies share their state. It refers to server, which is declared earlier and
  // therefore outlives it: the jthread joins first when the test ends.
  std::jthread canceller([ctx, &server] {
    (void)server.wait_for_requests(1, 5s);  // cancelled while the request is in flight
    ctx.cancel();
  });
  auto result = client->Translate(ctx, cue("Hi"));
  ASSERT_FALSE(result);
  // The code does not tell a cancellation from a timeout; only the recorded message does.
  EXPECT_EQ(describe(result.error()).Code, "backend_timeout");
  EXPECT_NE(client->LastError().find("context canceled"), std::string::npos);
}

TEST(LlamaClient, PrefillPrefixes) {
  struct Case {
    const char* name;
    TranslateRequest request;
    bool cache_prompt;
    std::optional<std::string> prefix;  // nullopt: nothing is sent
  };
  // The prefix is built from the context plus the current line, cut to the newest lines the limit
  // allows: A, B and C with limit 2 leave B and C, and with limit 1 only C. The current line is
  // trimmed first. A limit of 0 still sends a prefix, one without any lines, but a blank current
  // line or a profile without prompt caching sends nothing.
  const Case cases[] = {
      {"limit keeps the newest lines", cue("C", {"A", "B"}, 1), true, BuildPromptPrefix({"C"})},
      {"limit two", cue(" C ", {"A", "B"}, 2), true, BuildPromptPrefix({"B", "C"})},
      {"limit larger than the list", cue("C", {"B"}, 8), true, BuildPromptPrefix({"B", "C"})},
      {"limit zero", cue("C", {"A", "B"}, 0), true, BuildPromptPrefix({})},
      {"blank current text", cue("  ", {"A"}, 1), true, std::nullopt},
      {"cache prompt off", cue("C", {"A"}, 1), false, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{200, "{}"}; });
    Profile profile = DefaultProfile();
    profile.CachePrompt = c.cache_prompt;
    auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, profile);
    client->PrefillNext(c.request);
    ASSERT_TRUE(client->wait_prefills_idle(5s)) << c.name;
    // The client is already idle here, so an empty list means that nothing was sent, not that it
    // is still on its way.
    if (!c.prefix) {
      EXPECT_TRUE(server.requests().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    auto body = Json::parse(server.requests()[0].body);
    EXPECT_EQ(body.at("prompt"), *c.prefix) << c.name;
    EXPECT_EQ(body.at("n_predict"), 0) << c.name;
    EXPECT_EQ(body.at("cache_prompt"), true) << c.name;
    EXPECT_EQ(body.at("stream"), false) << c.name;
    // The server answered "{}", so a warm-up does not need any content to count as a success.
    EXPECT_EQ(client->LastError(), "") << c.name;
  }
}

// While one warm-up is on its way, only one more is kept waiting, and each new call replaces it.
// Lines that were overtaken never reach the server.
TEST(LlamaClient, LatestPrefixWinsWhileAWarmUpIsInFlight) {
  Event first_arrived;
  Event release;
  std::atomic<int> arrivals{0};
  ScriptedServer server([&](const ScriptedRequest&) {
    // Only the first request is held, which keeps a warm-up in flight for as long as the test
    // needs it.
    if (arrivals.fetch_add(1) == 0) {
      first_arrived.set();
      release.wait();
    }
    return ScriptedResponse{200, "{}"};
  });
  auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, DefaultProfile());
  client->PrefillNext(cue("first", {}, 1));
  // The first request must have arrived before the further calls, or they could replace it before
  // it was sent and the count below would change.
  ASSERT_TRUE(first_arrived.wait_for(5s));
  for (int i = 1; i <= 5; ++i) {
    client->PrefillNext(cue("call " + std::to_string(i), {}, 1));
  }
  release.set();
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  // Six calls make two requests: "first", which was already out, and "call 5", which replaced
  // calls 1 to 4.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(Json::parse(server.requests()[1].body).at("prompt"), BuildPromptPrefix({"call 5"}));
}

TEST(LlamaClient, AWarmUpIsSentAgainOnlyAfterSomethingElseTookTheServer) {
  std::atomic<int> failing_warmups{0};
  ScriptedServer server([&](const ScriptedRequest& request) {
    auto body = Json::parse(request.body);
    // Only warm-ups use n_predict 0, so translations are answered normally even while failures are
    // pending.
    if (body.at("n_predict") == 0 && failing_warmups.load() > 0) {
      failing_warmups.fetch_sub(1);
      return ScriptedResponse{500, "{}"};
    }
    return ScriptedResponse{200, R"({"content":"好"})"};
  });
  auto client = LlamaClient::NewLlamaClient(server.url(), ServerOwner::outside, DefaultProfile());
  // Counts the warm-ups the server received, including those it answered with 500.
  auto warmups = [&] {
    int n = 0;
    for (const auto& r : server.requests()) {
      n += Json::parse(r.body).at("n_predict") == 0 ? 1 : 0;
    }
    return n;
  };
  const TranslateRequest a = cue("A", {}, 1);
  const TranslateRequest b = cue("B", {}, 1);

  client->PrefillNext(a);
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  client->PrefillNext(a);  // what a cache hit of the same cue asks for: already warm
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  EXPECT_EQ(warmups(), 1);

  client->PrefillNext(b);  // another prefix goes out
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  EXPECT_EQ(warmups(), 2);

  // The prefix last warmed is B's own, yet it must go out again: a translation makes the client
  // forget what was warm, even when it is for the same cue.
  ASSERT_TRUE(client->Translate(Context::background(), b));  // the slot now holds B's prompt
  client->PrefillNext(b);
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  EXPECT_EQ(warmups(), 3);

  // The count goes from 3 to 5: the refused warm-up and its repeat. Had the refusal left A marked
  // as warm, the second call would send nothing and the count would stop at 4.
  failing_warmups = 1;  // a warm-up the server refused leaves nothing warm
  client->PrefillNext(a);
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  client->PrefillNext(a);
  ASSERT_TRUE(client->wait_prefills_idle(5s));
  EXPECT_EQ(warmups(), 5);
  EXPECT_EQ(Json::parse(server.requests().back().body).at("prompt"), BuildPromptPrefix({"A"}));
}

// A general chat model: the prompt is rendered by the server through the model's own
// chat template, and the warm-up of the next cue is byte for byte the start of the
// prompt that cue then gets.
TEST(LlamaClient, ChatPromptThroughTheModelsOwnTemplateWithARealServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  // --jinja makes the server render prompts with the template stored in the model.
  testing::RealLlamaServer real(fixture, fixture.chat_model, {"--jinja", "-c", "2048"});
  ASSERT_EQ(real.failure(), "");
  HttpClient forward;
  ScriptedServer proxy([&](const ScriptedRequest& r) {
    auto answer = forward.send(
        Context::background(),
        {r.method, real.url() + r.path, {{"Content-Type", "application/json"}}, r.body});
    return ScriptedResponse{answer ? answer->status : 502, answer ? answer->body : ""};
  });
  auto client = LlamaClient::New({.base_url = proxy.url(),
                                  .owner = ServerOwner::outside,
                                  .backend_kind = "llama-server",
                                  .profile = profile_for_format(PromptFormat::chat_v1)});
  // Rendering the prompt can add requests on other paths, so the prompts are picked out by path
  // and not by position.
  auto prompts_sent_to = [&](std::string_view path) {
    std::vector<std::string> prompts;
    for (const ScriptedRequest& r : proxy.requests()) {
      if (r.path == path) {
        prompts.push_back(Json::parse(r.body).at("prompt").get<std::string>());
      }
    }
    return prompts;
  };

  TranslateRequest first = cue("How are you?", {"Hello."}, 2);
  auto translated = client->Translate(Context::background(), first);
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(translated->Cache, runtime::CacheUse::miss);
  std::vector<std::string> completions = prompts_sent_to("/completion");
  ASSERT_EQ(completions.size(), 1u);
  // This refers into completions, so it must not be read after completions is assigned again
  // below.
  const std::string& prompt = completions[0];
  // The template's own markers around the system instruction and the user's turn, and
  // the generation prompt last.
  EXPECT_TRUE(prompt.starts_with("<|turn|>system\n" + std::string(kChatSystemInstruction)))
      << prompt;
  EXPECT_NE(prompt.find("<|turn|>user\nEarlier lines (context only, do not translate):\nHello."
                        "\n\nCurrent line:\nHow are you?<|end|>"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("<|turn|>assistant\n")) << prompt;
  EXPECT_EQ(prompt.find("CUR:"), std::string::npos);

  client->PrefillNext(first);
  ASSERT_TRUE(client->wait_prefills_idle(30s));
  // The second cue's context is the first cue's context plus its text, in order and within the
  // same limit of 2. The warm-up assumed exactly this; with other lines the prompts would part
  // early.
  TranslateRequest second = cue("Fine, thanks.", {"Hello.", "How are you?"}, 2);
  (void)client->Translate(Context::background(), second);
  completions = prompts_sent_to("/completion");
  // The warm-up (n_predict 0) and then the second cue's prompt.
  ASSERT_EQ(completions.size(), 3u);
  const std::string& warm_up = completions[1];
  // The last request is the second cue's own completion, with the chat profile's 64 tokens where
  // the subtitle profile has 24.
  EXPECT_EQ(Json::parse(proxy.requests().back().body).at("n_predict"), 64);
  // Any string starts with an empty one, so the prefix check below would prove nothing without
  // this.
  EXPECT_FALSE(warm_up.empty());
  EXPECT_TRUE(completions[2].starts_with(warm_up)) << warm_up << "\n---\n" << completions[2];
  // The warm-up must already hold the finished line as context, but cannot hold the text of the
  // cue to come.
  EXPECT_NE(warm_up.find("How are you?"), std::string::npos) << warm_up;
  EXPECT_EQ(warm_up.find("Fine"), std::string::npos) << warm_up;
}

}  // namespace
}  // namespace kestrova::runtime
