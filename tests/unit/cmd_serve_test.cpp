// `kestrova serve` as users run it: the real executable with a managed real
// llama-server, stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "test_support.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;

// Only the literal loopback address passes, so even "localhost" and "::1" are refused. The refusal
// is all that reaches stderr and stdout stays empty, so the listening line was never printed.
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

TEST(Serve, RefusesPortsOutsideTheRangeBeforeStartingAnything) {
  testing::TempDir data;
  // 65536 is the first value past the top of the range. 4294967297 is 2^32 + 1 and would become
  // port 1 if cut to 32 bits, so the check has to see the whole number. The message repeats the
  // text as it was typed.
  for (const char* port : {"70000", "65536", "-1", "4294967297"}) {
    auto r = testing::run_kestrova({"serve", "--fake-backend", "--port", port},
                                   {{"XDG_DATA_HOME", data.path()}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.err, std::string("Error: invalid port ") + port +
                         ": use 0 to 65535 (0 picks a free port)\n");
    EXPECT_EQ(r.out, "") << port;
  }
}

TEST(Serve, BuildFailureEndsTheCommand) {
  testing::TempDir data;
  // The model file exists, so the missing CUDA runtime is what ends the command.
  testing::write_gguf(data.file("model.gguf"));
  auto r = testing::run_kestrova(
      {"serve", "--backend", "cuda", "--port", "0", "--model", data.file("model.gguf")},
      {{"XDG_DATA_HOME", data.path()},
       {"NO_COLOR", "1"},
       {"KESTROVA_LLAMA_SERVER_CUDA", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: no CUDA llama-server runtime is installed; run kestrova runtime download "
            "--backend cuda\n");
}

// Starts serve on a managed real llama-server; returns its base URL.
struct ServeRun {
  // Declared before process and so destroyed after it: the data folder outlives the object that
  // holds the running serve.
  testing::TempDir data;
  std::unique_ptr<BackgroundProcess> process;
  // Stays empty when serve did not print its listening line in time; tests check it before they
  // build a URL from it.
  std::string base;
  // Stays -1 unless serve has exactly one child process.
  int llama_pid = -1;

  // An empty model means the fixture's own model file.
  explicit ServeRun(const testing::LlamaFixture& fixture, std::string binary = KESTROVA_BINARY,
                    std::string model = "")
      : ServeRun(fixture.server, std::move(binary), model.empty() ? fixture.model : model) {}

  ServeRun(const std::string& server, const std::string& binary, const std::string& model) {
    // Port 0 lets serve pick a free port, so the real one is known only from the line it prints.
    // The two backend variables make it run the given server as its CPU runtime.
    process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{binary, "serve", "--port", "0", "--model", model},
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", data.path()},
                                                          {"NO_COLOR", "1"},
                                                          {"KESTROVA_BACKEND", "cpu"},
                                                          {"KESTROVA_LLAMA_SERVER_CPU", server}});
    // A constructor cannot use gtest's fatal assertions, so a failed start is left in the fields
    // for the test to assert on.
    std::string line = process->wait_for_line("listening on http://", 60s);
    if (line.empty()) {
      return;
    }
    base = line.substr(line.find("http://"));
    auto children = testing::child_pids(process->pid());
    // With no child or several, there is no telling which one is llama-server, so the pid is left
    // at -1.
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
  // The data folder is new and this is its first translation, so nothing can have been cached.
  EXPECT_EQ(result["cache"], "miss");
  // A model file given by its path is a model of its own: its own name, not a catalog's.
  EXPECT_EQ(result["model"], "kestrova-test-tiny");
  EXPECT_EQ(record["model"]["id"], "kestrova-test-tiny");

  // The exit status must be 0 within ten seconds. The next check does not wait, so serve has to
  // end llama-server before it exits itself.
  EXPECT_EQ(run.process->signal_and_wait(SIGTERM, 10s), 0);
  EXPECT_FALSE(testing::process_running(run.llama_pid));
}

// A llama-server that is killed is started again: translations come back after a few
// "model_loading" answers.
TEST(Serve, AKilledLlamaServerIsStartedAgain) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ServeRun run(fixture);
  // Must stay a fatal check: kill() with -1 would send SIGKILL to every process this user may
  // signal.
  ASSERT_GT(run.llama_pid, 0) << "no llama-server child found";
  ASSERT_EQ(::kill(run.llama_pid, SIGKILL), 0);
  HttpClient client;
  std::string last;
  int status = 0;
  // Stops at the first 200 or after 60 seconds. Other statuses are asked again, but a request
  // without an answer ends the test, because serve itself has to stay up while its child restarts.
  for (auto until = Clock::now() + 60s; status != 200 && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);  // as the extension asks again while loading
    auto translated = client.send(
        Context::background(),
        {"POST",
         run.base + "/translate",
         {{"Authorization", "Bearer plinth-gorse-marrow"}, {"Content-Type", "application/json"}},
         R"({"currentText":"Again."})"});
    ASSERT_TRUE(translated);
    status = translated->status;
    last = translated->body;
  }
  EXPECT_EQ(status, 200) << last;
  // The list is read afresh: one child again, with another pid, so the old server was replaced and
  // not doubled.
  auto children = testing::child_pids(run.process->pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0], run.llama_pid);
  EXPECT_EQ(run.process->signal_and_wait(SIGTERM, 10s), 0);
  EXPECT_FALSE(testing::process_running(children[0]));
}

// The model file llama-server was started with (its "-m" argument).
std::string model_argument(int pid) {
  // Linux keeps a process's arguments in this file, each ended by a NUL byte.
  std::string cmdline = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    // "a\0-m\0x\0" is split into "a", "-m" and "x". Without a closing NUL, find gives npos, substr
    // takes the rest and the loop ends.
    std::size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end == std::string::npos ? cmdline.size() : end + 1;
  }
  // The bound keeps args[i + 1] inside the list, so a last "-m" with no value gives the empty
  // string.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") {
      return args[i + 1];
    }
  }
  return "";
}

TEST(Serve, BareModelNameIsFoundBesideTheProgramAndInItsParentFolder) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  // A copy of the program in install/bin, one model beside it and one in install.
  testing::TempDir install;
  std::filesystem::create_directories(install.file("bin"));
  const std::string binary = install.file("bin/kestrova");
  std::filesystem::copy_file(KESTROVA_BINARY, binary);
  std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
  std::filesystem::copy_file(fixture.model, install.file("bin/beside.gguf"));
  std::filesystem::copy_file(fixture.model, install.file("parent.gguf"));
  struct Case {
    const char* name;
    std::string expected;
  };
  for (const Case& c : {Case{"beside.gguf", install.file("bin/beside.gguf")},
                        Case{"parent.gguf", install.file("parent.gguf")}}) {
    // serve gets the bare name only, while llama-server must be started with the full path.
    // parent.gguf is not in bin, so finding it takes the second place searched.
    ServeRun run(fixture.server, binary, c.name);
    ASSERT_FALSE(run.base.empty()) << c.name << ": serve did not start";
    ASSERT_GT(run.llama_pid, 0) << c.name;
    EXPECT_EQ(model_argument(run.llama_pid), c.expected) << c.name;
    EXPECT_EQ(run.process->signal_and_wait(SIGTERM, 10s), 0) << c.name;
  }
}

TEST(Serve, KilledServeLeavesNoLlamaServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ServeRun run(fixture);
  ASSERT_FALSE(run.base.empty());
  ASSERT_GT(run.llama_pid, 0);
  // SIGKILL cannot be caught, so serve runs no cleanup of its own. A death by signal is reported
  // as 128 plus its number, here 137.
  EXPECT_EQ(run.process->signal_and_wait(SIGKILL, 10s), 128 + SIGKILL);
  // Nothing makes llama-server end before serve does in this case, so it is given up to five
  // seconds.
  EXPECT_TRUE(testing::wait_for_exit(run.llama_pid, 5000ms));
}

}  // namespace
}  // namespace kestrova
