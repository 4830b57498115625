// `kestrova serve` as users run it: the real executable with a managed real
// llama-server, stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "test_support.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;

TEST(Serve, RefusesHostsOtherThanLoopbackBeforeStartingAnything) {
  testing::TempDir data;
  for (const char* host : {"localhost", "0.0.0.0", "::1"}) {
    auto r = testing::run_kestrova({"serve", "--host", host, "--backend", "gpu"},
                                   {{"XDG_DATA_HOME", data.path()}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_EQ(r.err, std::string("Error: refusing to bind to ") + host +
                         "; helper binds to 127.0.0.1 by default\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Serve, BuildFailureEndsTheCommand) {
  testing::TempDir data;
  auto r = testing::run_kestrova({"serve", "--backend", "cuda", "--port", "0"},
                                 {{"XDG_DATA_HOME", data.path()},
                                  {"NO_COLOR", "1"},
                                  {"KESTROVA_LLAMA_SERVER_CUDA", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no cuda llama.cpp runtime is installed\n");
}

// Starts serve on a managed real llama-server; returns its base URL.
struct ServeRun {
  testing::TempDir data;
  std::unique_ptr<BackgroundProcess> process;
  std::string base;
  int llama_pid = -1;

  explicit ServeRun(const testing::LlamaFixture& fixture) {
    process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{KESTROVA_BINARY, "serve", "--port", "0", "--model", fixture.model},
        std::map<std::string, std::optional<std::string>>{
            {"XDG_DATA_HOME", data.path()},
            {"NO_COLOR", "1"},
            {"KESTROVA_BACKEND", "cpu"},
            {"KESTROVA_LLAMA_SERVER_CPU", fixture.server}});
    std::string line = process->wait_for_line("listening on http://", 60s);
    if (line.empty()) {
      return;
    }
    base = line.substr(line.find("http://"));
    auto children = testing::child_pids(process->pid());
    if (children.size() == 1) {
      llama_pid = children[0];
    }
  }
};

TEST(Serve, ManagedRealServerAnswersAndStopsWithItsProcess) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ServeRun run(fixture);
  ASSERT_FALSE(run.base.empty()) << "serve did not print its listening line";
  EXPECT_EQ(run.base.rfind("http://127.0.0.1:", 0), 0u);
  ASSERT_GT(run.llama_pid, 0) << "no llama-server child found";

  HttpClient client;
  auto health = client.send(Context::background(), {"GET", run.base + "/health", {}, ""});
  ASSERT_TRUE(health);
  auto record = Json::parse(health->body);
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["backend"]["kind"], "llama.cpp-cpu");
  EXPECT_EQ(record["backend"]["owned"], true);
  EXPECT_EQ(record["backend"]["ready"], true);

  auto translated = client.send(
      Context::background(),
      {"POST",
       run.base + "/translate",
       {{"Authorization", "Bearer plinth-gorse-marrow"}, {"Content-Type", "application/json"}},
       R"({"currentText":"I'll be right back.","sessionId":"s","cueId":"1","cueSequence":1})"});
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->status, 200) << translated->body;
  auto result = Json::parse(translated->body);
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["cache"], "miss");
  EXPECT_EQ(result["model"], "marlo-en-zh-tw-0.6b");

  EXPECT_EQ(run.process->signal_and_wait(SIGTERM, 10s), 0);
  EXPECT_FALSE(testing::process_running(run.llama_pid));
}

TEST(Serve, KilledServeLeavesNoLlamaServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ServeRun run(fixture);
  ASSERT_FALSE(run.base.empty());
  ASSERT_GT(run.llama_pid, 0);
  EXPECT_EQ(run.process->signal_and_wait(SIGKILL, 10s), 128 + SIGKILL);
  bool gone = false;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !gone;) {
    gone = !testing::process_running(run.llama_pid);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kestrova
