#include "runtime/remote.hpp"

#include <gtest/gtest.h>

#include "llama_server_fixture.hpp"
#include "runtime/assembly.hpp"
#include "scripted_server.hpp"
#include "util/json.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

TEST(RemoteBaseURL, TakesHttpsAnywhereAndHttpToThisMachineOnly) {
  struct Case {
    const char* given;
    const char* base;  // empty: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"http://localhost:8080/v1/", "http://localhost:8080"},
      {"http://[::1]:8000/", "http://[::1]:8000"},
      {"https://gpu.example.org/v1", "https://gpu.example.org"},
      {"HTTPS://gpu.example.org/api", "HTTPS://gpu.example.org/api"},
      {"http://192.168.1.20:11434", ""},
      {"http://gpu.lan", ""},
      {"http://127.0.0.1.example.org:80", ""},
      {"https://user:secret@gpu.example.org", ""},
      {"ftp://127.0.0.1", ""},
      {"127.0.0.1:8080", ""},
  };
  for (const Case& c : cases) {
    auto base = remote_base_url(c.given);
    if (*c.base == '\0') {
      EXPECT_FALSE(base) << c.given;
    } else {
      ASSERT_TRUE(base) << c.given << ": " << base.error().message();
      EXPECT_EQ(*base, c.base);
    }
  }
  EXPECT_EQ(remote_base_url("http://10.0.0.2:8080").error().message(),
            "the backend URL must use https://, or http:// to this machine (127.0.0.1, "
            "localhost): \"http://10.0.0.2:8080\"");
}

// Each way a server can turn out to be unusable gets one line that says what to do.
TEST(RemoteBackend, ProbeSaysWhatIsWrong) {
  struct Case {
    const char* name;
    int status;
    std::string models;  // the answer to GET /v1/models
    RemoteBackend asked;
    std::string error;  // "" when the probe succeeds
    std::string model;  // the model chosen
  };
  const std::string two = R"({"object":"list","data":[{"id":"qwen2.5:1.5b"},{"id":"llama3.2"}]})";
  const std::string one = R"({"object":"list","data":[{"id":"qwen2.5:1.5b"}]})";
  const Case cases[] = {
      {"one model, none asked for", 200, one, {}, "", "qwen2.5:1.5b"},
      {"the model asked for", 200, two, {.model = "llama3.2"}, "", "llama3.2"},
      {"several models, none asked for",
       200,
       two,
       {},
       "lists several models (qwen2.5:1.5b, llama3.2); choose one with --model NAME",
       ""},
      {"no models", 200, R"({"data":[]})", {}, "lists no models; choose one with --model NAME", ""},
      {"a model it does not list",
       200,
       two,
       {.model = "gemma"},
       "does not list the model \"gemma\"; it lists: qwen2.5:1.5b, llama3.2",
       ""},
      {"a key is wanted",
       401,
       "",
       {},
       "refused the request (HTTP 401): it wants an API key; put it in an environment variable "
       "and pass --api-key-env VARIABLE",
       ""},
      {"the key is refused",
       403,
       "",
       {.api_key = "wrong"},
       "refused the request (HTTP 403): it did not accept the key in KESTROVA_KEY",
       ""},
      {"not such a server",
       404,
       "Not Found",
       {},
       "answered HTTP 404 to GET /v1/models; is it a llama-server or an OpenAI-compatible server?",
       ""},
      {"not a model list",
       200,
       R"({"models":["a"]})",
       {},
       "did not answer GET /v1/models with an OpenAI-compatible model list",
       ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const ScriptedRequest& r) {
      if (r.path == "/v1/models") {
        return ScriptedResponse{c.status, c.models};
      }
      return ScriptedResponse{404, "Not Found"};
    });
    RemoteBackend backend = c.asked;
    backend.url = server.url();
    auto probe = probe_remote_backend(Context::background(), backend, "KESTROVA_KEY");
    if (c.error.empty()) {
      ASSERT_TRUE(probe) << c.name << ": " << probe.error().message();
      EXPECT_EQ(probe->api, RemoteAPI::openai) << c.name;
      EXPECT_EQ(probe->model, c.model) << c.name;
    } else {
      ASSERT_FALSE(probe) << c.name;
      EXPECT_EQ(probe.error().message(), "the backend at " + server.url() + " " + c.error)
          << c.name;
    }
    // The key travels as a bearer token, and only when there is one.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    auto auth = requests[0].headers.find("authorization");
    if (backend.api_key.empty()) {
      EXPECT_EQ(auth, requests[0].headers.end()) << c.name;
    } else {
      ASSERT_NE(auth, requests[0].headers.end()) << c.name;
      EXPECT_EQ(auth->second, "Bearer " + backend.api_key);
    }
  }
  // Nothing listening.
  std::string closed;
  {
    ScriptedServer gone([](const ScriptedRequest&) { return ScriptedResponse{}; });
    closed = gone.url();
  }
  auto unreachable = probe_remote_backend(Context::background(), {.url = closed});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(
      unreachable.error().message().starts_with("cannot reach the backend at " + closed + ": "))
      << unreachable.error().message();
  EXPECT_TRUE(unreachable.error().message().ends_with("; is the server running?"));
}

// The fixture's llama-server is probed as what it is, and also answers as any
// OpenAI-compatible server does, through /v1/chat/completions with the chat prompt.
// What an OpenAI-compatible server answers is cleaned as llama-server's answers are:
// thinking, labels and quotes never reach the overlay.
TEST(RemoteBackend, OpenAICompatibleAnswersAreCleaned) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{
        200,
        R"({"choices":[{"message":{"role":"assistant","content":)"
        R"("<think>\nThe user wants Chinese.\n</think>\n\nTranslation: \"\u4f60\u597d\u55ce\uff1f\""}}]})"};
  });
  RemoteBackend backend{.url = server.url(), .api = RemoteAPI::openai, .model = "m"};
  auto translator = new_remote_translator(backend, profile_for_format(PromptFormat::chat_v1));
  TranslateRequest request;
  request.CurrentText = "How are you?";
  request.TargetLanguage = "zh-Hant";
  auto translated = translator->Translate(Context::background(), request);
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(translated->Translation, "\u4f60\u597d\u55ce\uff1f");
}

TEST(RemoteBackend, OpenAICompatibleModeWithARealServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::RealLlamaServer real(fixture, fixture.chat_model, {"--jinja", "-c", "2048"});
  ASSERT_EQ(real.failure(), "");
  auto probe = probe_remote_backend(Context::background(), {.url = real.url()});
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->api, RemoteAPI::llama_server);
  ASSERT_EQ(probe->models.size(), 1u);

  HttpClient forward;
  ScriptedServer proxy([&](const ScriptedRequest& r) {
    auto answer = forward.send(
        Context::background(),
        {r.method, real.url() + r.path, {{"Content-Type", "application/json"}}, r.body});
    return ScriptedResponse{answer ? answer->status : 502, answer ? answer->body : ""};
  });
  RemoteBackend backend{.url = proxy.url(),
                        .api = RemoteAPI::openai,
                        .model = probe->models[0],
                        .api_key = "sk-test"};
  auto translator = new_remote_translator(backend, profile_for_format(PromptFormat::chat_v1));
  HealthRecord health = translator->Health(Context::background());
  EXPECT_TRUE(health.OK) << health.LastError;
  TranslateRequest request;
  request.CurrentText = "How are you?";
  request.ContextLines = {"Hello."};
  request.ContextLimit = 2;
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh-Hant";
  auto translated = translator->Translate(Context::background(), request);
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(translated->Cache, runtime::CacheUse::miss);
  EXPECT_EQ(translated->Model, probe->models[0]);

  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  const ScriptedRequest& sent = requests.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-test");
  Json body = Json::parse(sent.body);
  EXPECT_EQ(body.at("model"), probe->models[0]);
  ASSERT_EQ(body.at("messages").size(), 2u);
  EXPECT_EQ(body["messages"][0].at("role"), "system");
  EXPECT_EQ(body["messages"][0].at("content"), std::string(kChatSystemInstruction));
  EXPECT_EQ(body["messages"][1].at("content"),
            "Earlier lines (context only, do not translate):\nHello.\n\nCurrent line:\nHow are "
            "you?");
}

}  // namespace
}  // namespace kestrova::runtime
