// The llama-server fixture behaves as the real server that Kestrova drives, because it
// is one: this proves it before any other test relies on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/process.hpp"
#include "runtime/process.hpp"
#include "test_support.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only checks the pid. Failures other than ESRCH, such as a lack of
// permission, still mean that the process exists. A child that has ended but was not waited for
// also counts as existing.
bool process_exists(int pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(LlamaFixture, VersionAndMissingModel) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  auto version = testing::run_process({fixture.server, "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  // The server must exit by itself with a failure when the model file is absent; if it kept
  // running, this call would not return.
  auto missing =
      testing::run_process({fixture.server, "-m", "/nonexistent/model.gguf", "--host", "127.0.0.1",
                            "--port", "1", "-ngl", "0", "-c", "512", "--log-disable"});
  EXPECT_NE(missing.status, 0);
}

// Follows one child process through its life: start, ready, completion, warm-up, kill. Each step
// needs the one before it.
TEST(LlamaFixture, ServesHealthAndCompletionAndDiesWhenKilled) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  auto port = runtime::AllocateLocalPort();
  ASSERT_TRUE(port) << port.error().message();
  auto child = platform::ChildProcess::start(
      fixture.server, {"-m", fixture.model, "--host", "127.0.0.1", "--port", std::to_string(*port),
                       "-ngl", "0", "-c", "512", "--log-disable"});
  ASSERT_TRUE(child) << child.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  HttpClient client(HttpClientOptions{.timeout = 10s});
  Context ctx = Context::background();
  bool healthy = false;
  // The server can answer before its model is loaded, with a status other than 200, so both failed
  // sends and other statuses lead to another try, 100 ms apart, for up to 30 seconds.
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    auto health = client.send(ctx, {"GET", base + "/health", {}, {}});
    if (health && health->status == 200) {
      healthy = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(healthy) << "llama-server did not answer /health with 200";

  const HttpHeaders json_header{{"Content-Type", "application/json"}};
  auto completion = client.send(
      ctx,
      {"POST", base + "/completion", json_header,
       R"({"cache_prompt":true,"n_predict":24,"prompt":"<|im_start|>user\nCTX:\n\n\nCUR:\nHello.<|im_end|>\n<|im_start|>assistant\n","stop":["<|im_end|>"],"temperature":0})"});
  ASSERT_TRUE(completion) << completion.error().message();
  EXPECT_EQ(completion->status, 200);
  auto parsed = parse_json(completion->body);
  ASSERT_TRUE(parsed) << completion->body;
  ASSERT_TRUE(parsed->is_object());
  EXPECT_TRUE((*parsed)["content"].is_string());

  // A request for no tokens must still be answered with 200, because the client's warm-ups rely on
  // it.
  auto warm = client.send(
      ctx,
      {"POST", base + "/completion", json_header,
       R"({"cache_prompt":true,"n_predict":0,"prompt":"<|im_start|>user\nCTX:\nHello.\n\nCUR:\n","stream":false,"temperature":0})"});
  ASSERT_TRUE(warm) << warm.error().message();
  EXPECT_EQ(warm->status, 200);

  int pid = (*child)->pid();
  (*child)->kill();
  // wait reports an end by signal as an error, and it also reaps the child. Without that, the pid
  // would still be found by the check below.
  auto waited = (*child)->wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "signal: killed");
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace kestrova
