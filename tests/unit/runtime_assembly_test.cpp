// Runtime discovery, the managed llama-server process and translator assembly. The
// real server is used wherever it can show the case; small scripts stand in for
// runtimes that fail in ways a real server cannot be made to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/assembly.hpp"
#include "runtime/backend.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/process.hpp"
#include "runtime/supervisor.hpp"
#include "runtime/translators.hpp"
#include "store/model_files.hpp"
#include "test_support.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

using testing::process_running;

// Gives the script mode 0755 because a runtime file without execute permission is refused before
// it is started. Returns the full path, ready to be put in a variable or a command. Writing the
// same name again replaces the earlier script.
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// An isolated environment: empty data folder, nothing on PATH, no runtime variables.
struct Isolated {
  // Declared first because the members below build their values from it. Members are destroyed in
  // reverse order, so the variables get their old values back while the folder object still
  // exists.
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", dir.path()};
  ScopedEnv path{"PATH", dir.file("bin")};
  ScopedEnv cpu{"KESTROVA_LLAMA_SERVER_CPU", std::nullopt};
  ScopedEnv cuda{"KESTROVA_LLAMA_SERVER_CUDA", std::nullopt};
  Isolated() { std::filesystem::create_directories(dir.file("bin")); }
};

TEST(ParseBackendMode, Words) {
  // Words are matched without regard to case or surrounding spaces, and an empty word means
  // automatic. The error for an unknown word quotes the input untouched, so " x " keeps its spaces
  // in the message.
  EXPECT_EQ(ParseBackendMode(" CUDA ").value(), BackendMode::cuda);
  EXPECT_EQ(ParseBackendMode("").value(), BackendMode::automatic);
  EXPECT_EQ(ParseBackendMode("Cpu").value(), BackendMode::cpu);
  EXPECT_EQ(ParseBackendMode("gpu").error().message(),
            "unsupported backend \"gpu\"; use auto, cpu, or cuda");
  // Metal is a known word with a refusal of its own, not an unsupported one. The expected text
  // holds only where the tests run on something other than macOS.
  EXPECT_EQ(ParseBackendMode("Metal").error().message(),
            "Metal runtime is supported on macOS only");
  EXPECT_EQ(ParseBackendMode(" x ").error().message(),
            "unsupported backend \" x \"; use auto, cpu, or cuda");
}

TEST(DiscoverRuntimeCandidates, OrderSourcesAndDeduplication) {
  Isolated env;
  // An installed CPU runtime in the data folder and a CUDA one.
  for (const BackendMode backend : {BackendMode::cpu, BackendMode::cuda}) {
    // An empty file is enough to be listed: discovery does not check that a candidate can run.
    // That comes out later, when a translator is built on it.
    std::filesystem::create_directories(RuntimeInstallDir(backend));
    testing::write_file(RuntimeExecutablePath(backend), "");
  }
  EXPECT_EQ(RuntimeInstallDir(BackendMode::cpu), env.dir.path() + "/kestrova/runtime/b10240/cpu");
  std::string on_path = write_script(env.dir, "bin/llama-server", "exit 0");

  // The order is the order of trial: installed CUDA, installed CPU, then llama-server from PATH.
  // Callers that fall back from one runtime to the next depend on it.
  auto all = DiscoverRuntimeCandidates(BackendMode::automatic);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Backend, BackendMode::cuda);
  EXPECT_EQ((*all)[0].Path, RuntimeExecutablePath(BackendMode::cuda));
  EXPECT_EQ((*all)[1].Backend, BackendMode::cpu);
  EXPECT_EQ((*all)[2].Path, on_path);

  // cuda never looks at the search path; cpu never offers CUDA folders.
  auto cuda = DiscoverRuntimeCandidates(BackendMode::cuda);
  ASSERT_TRUE(cuda);
  EXPECT_EQ(cuda->size(), 1u);
  auto cpu = DiscoverRuntimeCandidates(BackendMode::cpu);
  ASSERT_TRUE(cpu);
  // The installed CPU runtime and the one on PATH. A server found on PATH carries no backend of
  // its own and is listed as cpu, which is why the cuda list above has one entry and not two.
  EXPECT_EQ(cpu->size(), 2u);
  for (const auto& c : *cpu) {
    EXPECT_EQ(c.Backend, BackendMode::cpu);
  }

  {
    // A variable naming a folder hides the installed runtime of that backend.
    ScopedEnv folder("KESTROVA_LLAMA_SERVER_CUDA", env.dir.path());
    auto none = DiscoverRuntimeCandidates(BackendMode::cuda);
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error().message(),
        "no CUDA llama-server runtime is installed; run kestrova runtime download --backend cuda");
  }
  {
    // The same file named for CPU is listed once, as the CUDA runtime it was first.
    ScopedEnv cpu_var("KESTROVA_LLAMA_SERVER_CPU",
                      "  " + RuntimeExecutablePath(BackendMode::cuda) + " ");
    // The variable takes the place of the installed CPU runtime, and after trimming it names the
    // CUDA file already in the list. Of the three earlier candidates that leaves two: CUDA and the
    // one on PATH.
    auto deduplicated = DiscoverRuntimeCandidates(BackendMode::automatic);
    ASSERT_TRUE(deduplicated);
    ASSERT_EQ(deduplicated->size(), 2u);
    EXPECT_EQ((*deduplicated)[0].Backend, BackendMode::cuda);
    EXPECT_EQ((*deduplicated)[1].Path, on_path);
  }
}

TEST(DiscoverRuntimeCandidates, NothingInstalled) {
  Isolated env;
  EXPECT_EQ(
      DiscoverRuntimeCandidates(BackendMode::automatic).error().message(),
      "no llama-server runtime is installed; run kestrova runtime download (or kestrova setup)");
}

TEST(RuntimeBundles, LinuxHasOneCpuBundleAndNoCuda) {
  auto cpu = RuntimeBundleForBackend(BackendMode::cpu);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Version, "b10240");
  ASSERT_EQ(cpu->Assets.size(), 1u);
  EXPECT_EQ(cpu->Assets[0].Name, "llama-b10240-bin-ubuntu-x64.tar.gz");
  EXPECT_EQ(RuntimeBundleForBackend(BackendMode::cuda).error().message(),
            "no cuda runtime bundle is published for this platform");
  // automatic is a way of choosing, not a backend, so it has no bundle. A caller has to settle on
  // cpu or cuda first, for instance through PreferredBackend.
  EXPECT_EQ(RuntimeBundleForBackend(BackendMode::automatic).error().message(),
            "runtime download requires cpu or cuda backend");
  EXPECT_EQ(PreferredBackend(), BackendMode::cpu);
}

TEST(ResolveExecutable, SearchPathThenHelperFolders) {
  Isolated env;
  std::string tool = write_script(env.dir, "bin/some-tool", "exit 0");
  // A bare name is searched for on PATH and comes back as a full path; a full path comes back
  // unchanged. llama-server has its own message, which tells the user what to do.
  EXPECT_EQ(resolveExecutable("some-tool").value(), tool);
  EXPECT_EQ(resolveExecutable(tool).value(), tool);
  EXPECT_EQ(resolveExecutable("missing-tool").error().message(), "missing-tool not found");
  EXPECT_EQ(resolveExecutable("llama-server").error().message(),
            "llama-server not found; reinstall Kestrova or provide a runtime path");
}

TEST(LlamaServerCommand, Arguments) {
  Profile p = DefaultProfile();
  LlamaServerCommand command{"", "/models/a b.gguf", "127.0.0.1", 4242, p};
  testing::ScopedEnv threads("KESTROVA_THREADS", "3");
  // The order matters to the checks below, which read by index: args[7] is the value of -ngl and
  // args[11] the value of -t. The space in the model path needs no quoting, since each argument is
  // a separate string and no shell splits them.
  EXPECT_EQ(command.Args(),
            (std::vector<std::string>{"-m", "/models/a b.gguf", "--host", "127.0.0.1", "--port",
                                      "4242", "-ngl", "99", "-c", "512", "-t", "3", "-lv", "1"}));
  // From the machine unless a sensible count is set.
  const int machine = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1U, 8U));
  const int all = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 16U));
  // Zero, negative, non-numeric, too large and empty values are ignored without an error, and the
  // count falls back to the one taken from the machine.
  for (const char* bad : {"0", "-2", "many", "1000", ""}) {
    testing::ScopedEnv wrong("KESTROVA_THREADS", std::string(bad));
    EXPECT_EQ(llama_server_threads(), machine) << bad;
    EXPECT_EQ(llama_server_threads(true), all) << bad;
  }
  // A file translation computes with every processor; a set count still wins.
  command.profile.all_processors = true;
  // The outer value "3" is in force again here, because each override in the loop ended with its
  // pass.
  EXPECT_EQ(command.Args()[11], "3");
  {
    testing::ScopedEnv unset("KESTROVA_THREADS", std::nullopt);
    EXPECT_EQ(command.Args()[11], std::to_string(all));
  }
  command.profile.all_processors = false;
  command.profile.PromptTemplate = model::PromptFormat::chat_v1;
  // The chat format adds --jinja as the last argument. The default profile gives neither this flag
  // nor --cache-reuse, as the full list above shows, so both appear only when the profile asks for
  // them.
  EXPECT_EQ(command.Args().back(), "--jinja");
  command.profile.PromptTemplate = model::PromptFormat::subtitle_v1;
  command.profile.CacheReuse = -1;
  command.profile.GPULayers = 0;
  // Kept in a variable because both iterators below must come from the same vector. Two calls to
  // Args() would give iterators into two different temporaries.
  auto args = command.Args();
  EXPECT_EQ(args[7], "0");
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--cache-reuse", "-1"}));
}

TEST(StartManagedBackend, RealServerStartsAndStops) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  auto port = AllocateLocalPort();
  ASSERT_TRUE(port);
  Profile profile = DefaultProfile();
  // Keeps the model off the GPU, so the test needs none; the default profile would pass 99 layers.
  profile.GPULayers = 0;
  auto backend = StartManagedBackend(Context::background(), 60s,
                                     {fixture.server, fixture.model, "127.0.0.1", *port, profile});
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_EQ((*backend)->BaseURL, "http://127.0.0.1:" + std::to_string(*port));
  // Taken before Stop so that the process can still be looked up once the server is gone.
  int pid = (*backend)->pid();
  EXPECT_TRUE(process_running(pid));
  // Stop ends the server with a signal, so even an orderly stop yields a process_exit error and
  // not success. A caller must not read that as a failure to stop. The process is already gone
  // when Stop returns.
  auto stopped = (*backend)->Stop();
  ASSERT_FALSE(stopped);  // killed
  EXPECT_TRUE(stopped.error().is(ErrorKind::process_exit));
  EXPECT_FALSE(process_running(pid));
  // A second Stop is allowed and repeats the outcome of the first.
  EXPECT_EQ((*backend)->Stop().error().message(), stopped.error().message());
}

TEST(StartManagedBackend, ContextEndKillsARunningServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Context ctx = Context::background().with_cancel();
  Profile profile = DefaultProfile();
  profile.GPULayers = 0;
  auto backend = StartManagedBackend(
      ctx, 60s, {fixture.server, fixture.model, "127.0.0.1", AllocateLocalPort().value(), profile});
  ASSERT_TRUE(backend) << backend.error().message();
  int pid = (*backend)->pid();
  // The context governs the whole life of the server, not just the wait for readiness: cancelling
  // it after a successful start still ends the process. Stop then reports that exit and returns
  // once the process is gone.
  ctx.cancel();
  ASSERT_FALSE((*backend)->Stop());
  EXPECT_FALSE(process_running(pid));
}

TEST(StartManagedBackend, FailuresLeaveNoProcess) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    Duration limit;
    Duration cancel_after;  // zero: never cancelled
    std::string message;
  };
  // Chosen before the table because the busy script has the port written into its text; the cases
  // share it. That script is quoted three deep, for C++, the shell and Python. The shell part uses
  // single quotes, so the Python source must do with double ones.
  const std::string port = std::to_string(AllocateLocalPort().value());
  // A server that answers 503 to every request, as llama-server does while loading.
  const std::string busy =
      "exec /usr/bin/python3 -c 'import http.server as h\n"
      "class H(h.BaseHTTPRequestHandler):\n"
      "  def do_GET(s): s.send_response(503); s.end_headers()\n"
      "  def log_message(s, *a): pass\n"
      "h.HTTPServer((\"127.0.0.1\", " +
      port + "), H).serve_forever()'";
  const Case cases[] = {
      {"exits with status 2", "exit 2", 60s, 0s,
       "llama-server exited before becoming ready: exit status 2"},
      {"exits cleanly", "exit 0", 60s, 0s, "llama-server exited before becoming ready"},
      // What it printed says why (warnings about a missing GPU are left out).
      {"says why",
       "echo 'warning: no usable GPU found' >&2\necho 'E failed to load model' >&2\nexit 1", 60s,
       0s, "llama-server exited before becoming ready: exit status 1: E failed to load model"},
      {"never healthy", busy, 1500ms, 0s, "llama-server did not become ready within 1.5s"},
      {"cancelled while waiting", "exec sleep 30", 60s, 300ms, "context canceled"},
  };
  for (const Case& c : cases) {
    // Each script records its process id before anything else, so the check below can find the
    // process. Scripts that keep running use exec, which keeps the same id. Without it the file
    // would name the shell, and a surviving child would go unnoticed.
    std::string exe =
        write_script(dir, "server.sh", "echo $$ > " + dir.file("pid") + "\n" + c.script);
    Context ctx = Context::background().with_cancel();
    // Declared outside the if because a jthread joins when destroyed. Inside it, the loop would
    // wait out the delay and cancel before the start had even begun.
    std::jthread canceller;
    if (c.cancel_after > 0s) {
      canceller = std::jthread([ctx, delay = c.cancel_after] {
        std::this_thread::sleep_for(delay);
        ctx.cancel();
      });
    }
    auto start = Clock::now();
    auto backend = StartManagedBackend(
        ctx, c.limit, {exe, "model.gguf", "127.0.0.1", std::stoi(port), DefaultProfile()});
    ASSERT_FALSE(backend) << c.name;
    EXPECT_EQ(backend.error().message(), c.message) << c.name;
    // The 3 s allow for slow machines: the case limited to 1.5 s must be over within 4.5 s. The
    // bound catches a wait that ignores its limit.
    EXPECT_LT(Clock::now() - start, c.limit + 3s) << c.name;
    EXPECT_FALSE(process_running(std::stoi(testing::read_file(dir.file("pid"))))) << c.name;
    if (std::string(c.name) == "exits with status 2") {
      // Within one probe cycle, and the exit report stays attached.
      EXPECT_LT(Clock::now() - start, 1500ms);
      const Error* exit = backend.error().find(ErrorKind::process_exit);
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(exit->status(), 2);
    }
  }
  // A path that does not exist fails at lookup, so the message is the plain "not found" and not a
  // report about an exit.
  auto missing = StartManagedBackend(
      Context::background(), 1s, {dir.file("nothing-here"), "m", "127.0.0.1", 1, DefaultProfile()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), dir.file("nothing-here") + " not found");
}

TEST(LoadingTranslator, LoadingThenReadyOrFailed) {
  Profile profile = DefaultProfile();
  auto loading = LoadingTranslator::NewLoadingTranslator(profile);
  HealthRecord h = loading->Health(Context::background());
  EXPECT_FALSE(h.OK);
  EXPECT_TRUE(h.Loading);
  EXPECT_EQ(h.Model.Status, ModelStatus::loading);
  EXPECT_EQ(h.Backend.Kind, "llama.cpp");
  EXPECT_TRUE(h.Backend.Owned);
  // A request that comes too early is refused at once with a code the caller can act on. It is
  // neither held back nor passed on later, as the call count at the end confirms.
  auto early = loading->Translate(Context::background(), {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), "model_loading");
  loading->PrefillNext({});  // nothing to forward to yet

  auto failed = LoadingTranslator::NewLoadingTranslator(profile);
  failed->SetError(Error("boom"));
  // Ready means that loading is over, not that translation works: it is true after a failure as
  // well. Use Health or the answer itself to tell the two apart.
  EXPECT_TRUE(failed->isReady());
  auto refused = failed->Translate(Context::background(), {});
  ASSERT_FALSE(refused);
  // The code is fixed, while the message is that of the stored error. Status 503 marks the service
  // as unavailable instead of blaming the request.
  EXPECT_EQ(refused.error().code(), "init_failed");
  EXPECT_EQ(refused.error().message(), "boom");
  EXPECT_EQ(refused.error().status(), 503);
  HealthRecord after_failure = failed->Health(Context::background());
  EXPECT_FALSE(after_failure.Loading);
  EXPECT_EQ(after_failure.Model.Status, ModelStatus::error);
  EXPECT_EQ(after_failure.LastError, "boom");

  auto fake = std::make_shared<StaticTranslator>(profile, "我馬上回來。", true);
  // From here Health and Translate are answered by the translator handed over. The test keeps its
  // own shared pointer to it so that it can read the count afterwards.
  loading->SetReady(fake);
  EXPECT_EQ(loading->Health(Context::background()).Backend.Kind, "fake");
  EXPECT_TRUE(loading->Health(Context::background()).OK);
  auto translated = loading->Translate(Context::background(), {});
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->Translation, "我馬上回來。");
  EXPECT_EQ(translated->Model, "marlo-en-zh-tw-0.6b");
  // One call, though Translate was called twice on the loading translator: the first came before
  // SetReady and did not reach this one.
  EXPECT_EQ(fake->Calls(), 1);
}

TEST(StaticTranslator, NotReadyRefusesAndCounts) {
  StaticTranslator fake(DefaultProfile(), "x", false);
  auto result = fake.Translate(Context::background(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "model_not_ready");
  // Calls are counted before readiness is considered, so a refused request counts too.
  EXPECT_EQ(fake.Calls(), 1);
  HealthRecord h = fake.Health(Context::background());
  EXPECT_FALSE(h.OK);
  EXPECT_EQ(h.Model.Status, ModelStatus::missing);
  EXPECT_EQ(h.Backend.Kind, "fake");
}

TEST(BuildTranslator, FakeAndExternalNeedNoRuntime) {
  Isolated env;
  // With both fake and backend_url set, fake wins. The profile still carries the given model path,
  // here the bare file name resolved into the models folder under the isolated data folder.
  auto fake =
      buildTranslator(Context::background(), {.fake = true,
                                              .backend_url = "http://127.0.0.1:1",
                                              .modelPath = store::resolveModelPath("m.gguf")});
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->translator->Health(Context::background()).Backend.Kind, "fake");
  EXPECT_EQ(fake->profile.ModelPath, env.dir.path() + "/kestrova/models/m.gguf");
  auto external = buildTranslator(Context::background(), {.backend_url = "http://127.0.0.1:1/",
                                                          .modelPath = "m",
                                                          .model_id = "id",
                                                          .model_version = "v"});
  ASSERT_TRUE(external);
  // An external server is not ours to start, stop or watch, so there is no supervisor. Code that
  // uses the result has to allow for the null pointer.
  EXPECT_EQ(external->supervisor, nullptr);
  auto client = std::dynamic_pointer_cast<LlamaClient>(external->translator);
  ASSERT_NE(client, nullptr);
  // The trailing slash of the given address is dropped, so that paths can be appended without
  // doubling it.
  EXPECT_EQ(client->BaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(client->BackendKind, "llama.cpp-external");
  EXPECT_EQ(client->owner, ServerOwner::outside);
  EXPECT_EQ(external->profile.ModelID, "id");
  EXPECT_EQ(external->profile.ModelVersion, "v");
}

TEST(BuildTranslator, ManagedErrors) {
  Isolated env;
  auto none =
      buildTranslator(Context::background(), {.modelPath = "m", .backend = BackendMode::cuda});
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "no CUDA llama-server runtime is installed; run kestrova runtime download --backend cuda");

  // The two scripts exit with different statuses, 1 and 3, so the combined message shows which
  // runtime each line belongs to.
  std::string cuda = write_script(env.dir, "cuda.sh", "exit 1");
  std::string cpu = write_script(env.dir, "cpu.sh", "exit 3");
  ScopedEnv cuda_var("KESTROVA_LLAMA_SERVER_CUDA", cuda);
  ScopedEnv cpu_var("KESTROVA_LLAMA_SERVER_CPU", cpu);
  // automatic tries each candidate in turn and fails only when none is left. The errors are joined
  // one per line in the order tried, and each is also kept as a cause. PATH is empty here, so
  // there is no third candidate.
  auto both =
      buildTranslator(Context::background(), {.modelPath = "m", .backend = BackendMode::automatic});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "cuda runtime: llama-server exited before becoming ready: exit status 1\n"
            "cpu runtime: llama-server exited before becoming ready: exit status 3");
  EXPECT_EQ(both.error().causes().size(), 2u);

  // A runtime that exists but cannot be run says so.
  testing::write_file(env.dir.file("plain"), "not a program");
  ::chmod(env.dir.file("plain").c_str(), 0644);
  // Overrides cpu_var while that is still in scope. The two are undone in reverse order, so the
  // variable passes back through the script's path to its value before the test.
  ScopedEnv plain_var("KESTROVA_LLAMA_SERVER_CPU", env.dir.file("plain"));
  auto plain =
      buildTranslator(Context::background(), {.modelPath = "m", .backend = BackendMode::cpu});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "cpu runtime: " + env.dir.file("plain") + " is not executable");
}

TEST(BuildTranslator, FailingCudaFallsBackToARealCpuServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Isolated env;
  std::string cuda = write_script(env.dir, "cuda.sh", "exit 1");
  // The real server behind a wrapper that records the arguments it was given.
  std::string cpu = write_script(
      env.dir, "cpu.sh",
      "echo \"$@\" > " + env.dir.file("cpu-args") + "\nexec " + fixture.server + " \"$@\"");
  ScopedEnv cuda_var("KESTROVA_LLAMA_SERVER_CUDA", cuda);
  ScopedEnv cpu_var("KESTROVA_LLAMA_SERVER_CPU", cpu);
  auto built = buildTranslator(Context::background(),
                               {.modelPath = fixture.model, .backend = BackendMode::automatic});
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_NE(built->supervisor, nullptr);
  ASSERT_NE(built->supervisor->server(), nullptr);
  const int pid = built->supervisor->server()->pid();
  // The returned profile is the one the server was started with: falling back to the CPU runtime
  // turned the default 99 GPU layers into 0. The recorded arguments below confirm it from the
  // server's side.
  EXPECT_EQ(built->profile.GPULayers, 0);
  HealthRecord health = built->translator->Health(Context::background());
  EXPECT_TRUE(health.OK);
  EXPECT_EQ(health.Backend.Kind, "llama.cpp-cpu");
  EXPECT_TRUE(health.Backend.Owned);
  EXPECT_NE(testing::read_file(env.dir.file("cpu-args"))
                .find("-ngl 0 -c 512 -t " + std::to_string(llama_server_threads()) + " -lv 1"),
            std::string::npos);
  auto translated = built->translator->Translate(Context::background(), {});
  EXPECT_TRUE(translated) << translated.error().message();
  // Both pointers have to go, since either may keep the server alive. The pid was copied earlier
  // because the supervisor can no longer be asked for it.
  built->translator.reset();
  built->supervisor.reset();  // the last owner stops the server
  EXPECT_TRUE(testing::wait_for_exit(pid, 5s));
}

// A server that stops is started again on the next request, and told of.
TEST(SupervisedServer, AKilledServerIsStartedAgainOnTheNextRequest) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Isolated env;
  ScopedEnv cpu_var("KESTROVA_LLAMA_SERVER_CPU", fixture.server);
  // Declared before built, so both outlive the callback that holds them by reference. The mutex is
  // needed because the supervisor notices an exit on its own, while the test is merely waiting.
  std::mutex reported_mu;
  std::vector<std::string> reported;
  auto built = buildTranslator(
      Context::background(),
      {.modelPath = fixture.model, .backend = BackendMode::cpu, .report = [&](const Error& e) {
         std::lock_guard lock(reported_mu);
         reported.push_back(e.message());
       }});
  ASSERT_TRUE(built) << built.error().message();
  const int first = built->supervisor->server()->pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_for_exit(first, 5s));
  // server() turns null once the exit has been noticed. A request sent sooner could still go to
  // the dead server and fail with some other error than model_loading.
  for (auto until = Clock::now() + 5s; built->supervisor->server() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);  // until the supervisor has seen the exit
  }
  // Loading while it starts again (the extension asks again every second), then served.
  auto meanwhile = built->translator->Translate(Context::background(), {});
  // This request sets off the new start but does not wait for it: it is answered at once with
  // model_loading, and the caller is expected to ask again.
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(ErrorCode(meanwhile.error()), "model_loading");
  // Begins as a failure so that the loop below is entered. Every refusal until the first
  // translation must be model_loading; any other code fails the test.
  Result<TranslateResult> translated = fail("not yet");
  for (auto until = Clock::now() + 60s; !translated && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);  // the start is watched only through answers
    translated = built->translator->Translate(Context::background(), {});
    if (!translated) {
      EXPECT_EQ(ErrorCode(translated.error()), "model_loading") << translated.error().message();
    }
  }
  ASSERT_TRUE(translated) << translated.error().message();
  ASSERT_NE(built->supervisor->server(), nullptr);
  EXPECT_NE(built->supervisor->server()->pid(), first);
  // Declared last and so released first, before built is destroyed. A report made while the
  // supervisor shuts down would otherwise wait for this lock.
  std::lock_guard lock(reported_mu);
  // One report, for the stop; a start that succeeds is not reported. The check covers just the
  // beginning of the message, as the server's own words may follow.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind("llama-server stopped: signal: killed", 0), 0u) << reported[0];
}

// A server that cannot be started again (its model is gone or damaged) is tried a few
// times with growing pauses; then every request is told what failed.
TEST(SupervisedServer, StartsThatKeepFailingEndInACodedErrorWithTheServersWords) {
  TempDir dir;
  const std::string server = std::string(KESTROVA_SOURCE_DIR) + "/tests/tools/fake_llama_server.py";
  // Clears any value from the surrounding environment, which would make even the first start fail.
  ScopedEnv exits("KESTROVA_FAKE_LLAMA_EXIT", std::nullopt);
  Profile profile = DefaultProfile();
  LlamaServerCommand command{server, dir.file("model.gguf"), "127.0.0.1",
                             AllocateLocalPort().value(), profile};
  auto first = StartManagedBackend(Context::background(), 30s, command);
  ASSERT_TRUE(first) << first.error().message();
  // The pid and the address must be read before first is moved into the supervisor below.
  const int first_pid = (*first)->pid();
  auto client = LlamaClient::NewLlamaClientWithBackend((*first)->BaseURL, ServerOwner::kestrova,
                                                       "llama.cpp-cpu", profile);
  std::mutex reported_mu;
  std::vector<std::string> reported;
  // The supervisor takes over a server that is already running and keeps the command to start it
  // again. The short first pause keeps the test quick and sets the lower bound checked below.
  auto supervisor = SupervisedServer::adopt(Context::background(), std::move(*first), client,
                                            {.command = command,
                                             .backend_kind = "llama.cpp-cpu",
                                             .report =
                                                 [&](const Error& e) {
                                                   std::lock_guard lock(reported_mu);
                                                   reported.push_back(e.message());
                                                 },
                                             .first_pause = 50ms});
  // Shows that the adopted server works, so the failures that follow come from the restarts and
  // not from the setup.
  ASSERT_TRUE(supervisor->Translate(Context::background(), {}));
  // From now on the server cannot load its model.
  ScopedEnv broken("KESTROVA_FAKE_LLAMA_EXIT",
                   "error loading model: tensor data is not within "
                   "the file bounds");
  // A process gets its environment when it starts, so the running server does not see the new
  // variable. Killing it forces a new start, and that one inherits the variable and exits.
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_for_exit(first_pid, 5s));
  const auto killed_at = Clock::now();
  Result<TranslateResult> answer = fail("not yet");
  // Goes on past model_loading, the answer while starts are still being tried, and ends at
  // backend_failed, which means that the supervisor has given up.
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    answer = supervisor->Translate(Context::background(), {});
    if (!answer && ErrorCode(answer.error()) == "backend_failed") {
      break;
    }
    std::this_thread::sleep_for(20ms);  // the starts are watched only through answers
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(ErrorCode(answer.error()), "backend_failed");
  // The starts were paused between: 50 ms after the first failure, 100 ms after the
  // second (a lower bound, whatever the machine's speed).
  EXPECT_GE(Clock::now() - killed_at, 150ms) << "no pause between failed starts";
  // The user's message is built in layers: what the supervisor could not do, how the last start
  // ended, and the line the server printed. describe closes it with a full stop that the server's
  // text does not have.
  EXPECT_EQ(describe(answer.error()).Message,
            "llama-server stopped and could not be started again: llama-server exited before "
            "becoming ready: exit status 1: error loading model: tensor data is not within the "
            "file bounds.");
  HealthRecord health = supervisor->Health(Context::background());
  // Neither healthy nor loading, so a caller that keeps asking can tell this final state from a
  // start in progress.
  EXPECT_FALSE(health.OK);
  EXPECT_FALSE(health.Loading);
  std::lock_guard lock(reported_mu);
  // One report for the kill and one for each failed start, which puts the first failed start at
  // index 1. The pauses do not change the number: starts end at kMaxFailedStarts, and requests
  // made in between add no reports.
  ASSERT_EQ(reported.size(), 1u + SupervisedServer::kMaxFailedStarts);
  EXPECT_EQ(reported[1].rfind("start llama-server again: llama-server exited before becoming "
                              "ready: exit status 1: error loading model",
                              0),
            0u)
      << reported[1];
}

}  // namespace
}  // namespace kestrova::runtime
