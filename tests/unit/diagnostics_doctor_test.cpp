// `status` and `doctor` on machines prepared in temporary folders: nothing installed,
// everything installed (with the real fixture llama-server), installed helpers that
// answer wrongly or hang, and the --url mode against scripted helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cmd/kestrova/doctor.hpp"
#include "diagnostics/doctor.hpp"
#include "diagnostics/readiness.hpp"
#include "scripted_server.hpp"
#include "store/model_files.hpp"
#include "store/user_models.hpp"
#include "test_support.hpp"
#include "ui/console.hpp"
#include "util/json.hpp"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using diagnostics::Readiness;
using diagnostics::runDeepInferenceProbe;
using testing::ProcessResult;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::TempDir;

// A user's machine in a temporary folder: home, configuration and data folders, no
// llama-server anywhere unless the test names one.
struct Machine {
  // Holds all the state of the machine. Each command is a new process, so one run affects the next
  // only through files in this folder.
  TempDir dir;
  // Built anew for each run, so a test can set runtime between two commands and the next one sees
  // it. PATH is cut down to the system folders to keep the developer's own programs out of the
  // result.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.file("config")},
            {"CHROME_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", dir.file("data")},
            {"KESTROVA_LLAMA_SERVER_CPU", runtime},
            {"KESTROVA_LLAMA_SERVER_CUDA", std::nullopt},
            {"PATH", "/usr/bin:/bin"},
            {"NO_COLOR", "1"}};
  }
  // Lets a test write m({"status"}) much as a user would type the command.
  ProcessResult operator()(const std::vector<std::string>& args) const {
    return testing::run_kestrova(args, env());
  }
  // Lies under the XDG_DATA_HOME that env() passes, where status expects the catalog model.
  std::string model() const {
    return dir.file("data/kestrova/models/Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf");
  }
  // The tiny fixture model padded with zeros to the catalog's size.
  void put_model(const std::string& tiny) const {
    // No earlier command is relied on to have made the models folder.
    fs::create_directories(fs::path(model()).parent_path());
    fs::copy_file(tiny, model(), fs::copy_options::overwrite_existing);
    // status compares the file's size with the manifest, so the tiny model has to be brought to
    // the listed size. The zeros come after the real content, and the deep check still translates
    // with it.
    fs::resize_file(model(), 381332736);
  }
  // A helper that answers `version` with a script of the test's.
  std::string helper(const std::string& body) const {
    // The path is fixed, so a second call on the same machine replaces the first script. The first
    // line and the execute permission let it be started like a program.
    std::string path = dir.file("helper.sh");
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Without a value, KESTROVA_LLAMA_SERVER_CPU names no server. Tests set it to the fixture's
  // llama-server.
  std::optional<std::string> runtime;
};

TEST(Status, NothingInstalled) {
  Machine m;
  for (const char* browser : {"chrome", "edge"}) {
    ProcessResult r = m({"status", "--json", "--browser", browser});
    // A machine that is not ready gives exit status 1 with the full report on stdout. stderr stays
    // empty, since the command itself did not fail.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    Json status = Json::parse(r.out);
    EXPECT_EQ(status["ready"], false);
    // Of the fields checked here, only the command depends on the browser asked for.
    EXPECT_EQ(status["command"], std::string("kestrova install --browser ") + browser);
    EXPECT_EQ(status["installedHelper"]["reason"], "Chrome integration is not installed");
    // The whole object is compared, so an added or missing key fails the test too.
    EXPECT_EQ(status["launcher"], Json({{"path", ""}, {"valid", false}}));
    EXPECT_EQ(status["helperVersion"], "");
    EXPECT_EQ(status["expectedHelperVersion"], "0.6.0");
    EXPECT_EQ(status["runtime"],
              Json({{"found", false}, {"reason", "no llama.cpp runtime is installed"}}));
    EXPECT_EQ(status["model"]["state"], "missing");
  }
  // Without --browser and with no integration registered, status reports on Chrome.
  ProcessResult human = m({"status"});
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out,
            "Kestrova  \u2717 Needs attention\n"
            "\n"
            "  Chrome      \u2717 integration unavailable\n"
            "              native messaging manifest is not installed\n"
            "  Helper      \u2717 unavailable\n"
            "              Chrome integration is not installed\n"
            "  Runtime     \u2717 llama.cpp unavailable\n"
            "              no llama.cpp runtime is installed\n"
            "  Model       marlo-en-zh-tw-0.6b  2026.10  \u2717 missing\n"
            "              model file does not exist\n"
            "\n"
            "Fix:\n"
            "  kestrova install --browser chrome\n");
  // A url of blanks runs the same local inspection.
  EXPECT_EQ(m({"status", "--url", "  "}).out, human.out);
}

TEST(Doctor, NothingInstalled) {
  Machine m;
  ProcessResult r = m({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match only at the start, so this is a test for a prefix. The three
  // issues are the three failed checks listed below.
  EXPECT_EQ(r.out.rfind("Kestrova Doctor  v0.6.0  \u2717 3 issues found\n\nInstallation\n", 0), 0u)
      << r.out;
  // Nothing is installed: said as such, and every fix leads to what exists.
  EXPECT_NE(r.out.find("  \u25cb  Launcher          not installed yet\n"), std::string::npos);
  // HOME is the machine's folder, so the path is shown with "~".
  EXPECT_NE(r.out.find("  \u26a0  Model directory   ~/data/kestrova/models \u00b7 not created yet\n"
                       "     Fix: kestrova model add qwen2.5-1.5b\n"),
            std::string::npos)
      << r.out;
  // The counts add up to the eight results: 1 + 2 + 3 + 2. The text stops at the bracket because
  // the time after it varies.
  EXPECT_NE(r.out.find("\nResult: 1 passed, 2 warnings, 3 failed, 2 skipped ("), std::string::npos);

  Json report = Json::parse(m({"doctor", "--json"}).out);
  EXPECT_EQ(report["deep"], false);
  ASSERT_EQ(report["results"].size(), 8u);
  std::vector<std::string> ids, statuses;
  std::int64_t total = 0;
  for (const Json& result : report["results"]) {
    ids.push_back(result["id"]);
    statuses.push_back(result["status"]);
    total += result["durationMs"].get<std::int64_t>();
  }
  // The order matters: tests here pick results by position, such as 2 for the installed helper and
  // 5 for the model file.
  EXPECT_EQ(ids, (std::vector<std::string>{"native_manifest", "native_launcher", "installed_helper",
                                           "llama_runtime", "model_manifest", "model_file",
                                           "model_directory", "log_directory"}));
  // A check that depends on a failed one is skipped and not failed again: with no manifest there
  // is no launcher or helper to look at.
  EXPECT_EQ(statuses, (std::vector<std::string>{"fail", "skip", "skip", "fail", "pass", "fail",
                                                "warn", "warn"}));
  // The total is the sum of the single durations, not a separate measurement of the whole run.
  EXPECT_EQ(report["totalDurationMs"], total);
  EXPECT_EQ(report["results"][5]["detail"], m.model() + " \u00b7 model file does not exist");

  // --deep without a runtime: a ninth, skipped result; still failing because of the rest.
  ProcessResult deep = m({"doctor", "--deep", "--json"});
  EXPECT_EQ(deep.status, 1);
  Json deep_report = Json::parse(deep.out);
  EXPECT_EQ(deep_report["deep"], true);
  ASSERT_EQ(deep_report["results"].size(), 9u);
  // The deep check is added after the eight others, so their positions do not move.
  EXPECT_EQ(deep_report["results"][8]["status"], "skip");
  EXPECT_EQ(deep_report["results"][8]["detail"], "runtime and verified model are required");

  // Zero and negative limits are refused before a report is printed, so stdout stays empty.
  for (const char* timeout : {"0s", "-5s"}) {
    ProcessResult refused = m({"doctor", "--timeout", timeout});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: doctor timeout must be greater than zero\n");
  }
}

TEST(Status, PreparedMachineIsReadyAndTheDeepCheckTranslates) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Machine m;
  m.runtime = fixture.server;
  ASSERT_EQ(m({"install"}).status, 0);
  // Integration and model are in place before the first status, so the runtime is the one thing
  // left to repair.
  m.put_model(fixture.model);
  // The runtime named only in this shell is not one a browser's host would find.
  Json before = Json::parse(m({"status", "--json"}).out);
  EXPECT_EQ(before["ready"], false);
  EXPECT_EQ(before["command"], "kestrova setup");
  EXPECT_EQ(before["runtime"]["reason"],
            fixture.server +
                " is found only through this shell's PATH or KESTROVA_LLAMA_SERVER_CPU, which a "
                "browser does not pass on to Kestrova");
  // setup records it for the browser.
  ASSERT_EQ(m({"setup"}).status, 0);

  ProcessResult status = m({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.out;
  Json record = Json::parse(status.out);
  EXPECT_EQ(record["ready"], true);
  // A repair command is present only when there is something to repair.
  EXPECT_FALSE(record.contains("command"));
  EXPECT_EQ(record["helperVersion"], "0.6.0");
  EXPECT_EQ(record["runtime"],
            Json({{"found", true}, {"backend", "cpu"}, {"path", fixture.server}}));
  EXPECT_EQ(record["model"]["state"], "ready");
  ProcessResult human = m({"status"});
  EXPECT_EQ(human.status, 0);
  EXPECT_TRUE(
      human.out.ends_with("\nThe model starts automatically when Chrome requests a translation.\n"))
      << human.out;
  EXPECT_NE(human.out.find("  Helper      \u2713 v0.6.0 \u00b7 API 1\n"), std::string::npos);

  ProcessResult doctor = m({"doctor", "--deep"});
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  // The heading says Ready because no check failed or warned.
  EXPECT_EQ(doctor.out.rfind("Kestrova Doctor  v0.6.0  \u2713 Ready\n", 0), 0u) << doctor.out;
  EXPECT_NE(doctor.out.find("Deep check\n  \u2713  Test inference\n     model stable "
                            "(Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf) answered \u00b7 inference "),
            std::string::npos)
      << doctor.out;
  // Nine are the eight usual checks and the deep one.
  EXPECT_NE(doctor.out.find("Result: 9 passed, 0 warnings, 0 failed, 0 skipped ("),
            std::string::npos);
  // No llama-server of the deep check outlives the command.
  EXPECT_TRUE(testing::child_pids(::getpid()).empty());
}

// The deep check starts the server it names and fails on what a real server cannot be
// made to do: answer an empty translation, or exit at start.
TEST(Doctor, DeepCheckFailsOnAnEmptyTranslationAndOnAServerThatExits) {
  TempDir dir;
  // Left as constructed: the model and runtime used by the check come from the environment and
  // files prepared below.
  Readiness facts;
  // The check translates with what the browser's helper would: the selected model (one
  // of the user's, with the catalog models' prompt) on the stand-in runtime.
  testing::ScopedEnv data(testing::kDataHomeVariable, dir.path());
  // The probe runs inside the test process, so its settings go through ScopedEnv and not through a
  // Machine.
  testing::ScopedEnv backend("KESTROVA_BACKEND", "cpu");
  testing::ScopedEnv runtime_named(
      "KESTROVA_LLAMA_SERVER_CPU",
      std::string(KESTROVA_SOURCE_DIR) + "/tests/tools/fake_llama_server.py");
  testing::write_gguf(dir.file("model.gguf"));
  ASSERT_TRUE(store::add_user_model(
      Context::background(),
      {.source = dir.file("model.gguf"), .name = "m", .prompt = model::PromptFormat::subtitle_v1}));
  auto builtin = store::load_builtin_manifest();
  ASSERT_TRUE(builtin);
  // The selection is checked against a manifest, so the user's models are merged into the built-in
  // one first. The model added as "m" is selected as "user/m".
  ASSERT_TRUE(store::saveModelChannel(
      store::merge_user_models(*builtin, store::read_user_catalog()).manifest, "user/m"));
  const std::string log = dir.file("requests.jsonl");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> exit;
    std::string detail_start;
    // How many requests for a translation must reach the server: none if it never became ready.
    std::size_t completions;
  };
  const Case cases[] = {
      {"empty translation", "", std::nullopt, "test inference returned an empty translation", 1},
      {"exits at start", std::nullopt, "failed to load model",
       "llama-server startup failed: cpu runtime: llama-server exited before becoming ready: "
       "exit status 1",
       0},
      {"translates", std::nullopt, std::nullopt, "model user/m (model.gguf) answered", 1},
  };
  for (const Case& c : cases) {
    // Each case must count its own requests only. Removing a file that is not there is no error,
    // so the first round passes too.
    std::filesystem::remove(log);
    testing::ScopedEnv logged("KESTROVA_FAKE_LLAMA_LOG", log);
    testing::ScopedEnv content("KESTROVA_FAKE_LLAMA_CONTENT", c.content);
    testing::ScopedEnv exits("KESTROVA_FAKE_LLAMA_EXIT", c.exit);
    Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
    diagnostics::Result result = runDeepInferenceProbe(ctx, std::chrono::seconds(30), facts);
    // Only the last case passes: it has one completion and no content override. The first also has
    // one, but its content is set, and the second has none.
    EXPECT_EQ(result.Status, c.completions == 1 && !c.content ? diagnostics::CheckStatus::pass
                                                              : diagnostics::CheckStatus::fail)
        << c.name;
    EXPECT_EQ(result.Detail.rfind(c.detail_start, 0), 0u) << c.name << ": " << result.Detail;
    // No native host log exists here: the check does not send the user to one.
    EXPECT_EQ(result.Remediation, "") << c.name;
    std::size_t completions = 0;
    // A server that exits at start may leave no log, and the count then stays at zero.
    if (std::filesystem::exists(log)) {
      std::istringstream lines(testing::read_file(log));
      for (std::string line; std::getline(lines, line);) {
        // "n_predict":0 asks llama-server to generate nothing, so such a request is not a
        // translation. Every other logged line counts as one.
        completions += line.find("\"n_predict\":0") == std::string::npos ? 1 : 0;
      }
    }
    EXPECT_EQ(completions, c.completions) << c.name;
  }
  EXPECT_TRUE(testing::child_pids(::getpid()).empty()) << "no server outlives the check";
}

TEST(Status, InstalledHelpersThatAnswerWrongly) {
  // reason is what status must say and doctor_detail what doctor must say. They differ when the
  // helper's answer could be read: status then explains the mismatch, while doctor shows the
  // version and API it found.
  struct Case {
    const char* name;
    std::string script;
    std::string reason;
    std::string doctor_detail;
  };
  // The first two scripts answer in the expected form with a wrong value, the next two in a form
  // that is not accepted, and the last exits with an error before it answers.
  const Case cases[] = {
      {"older version", "echo 'kestrova 0.5.0  api 1'",
       "helper 0.5.0 is installed; 0.6.0 is required", "helper 0.5.0 \u00b7 API 1"},
      {"other API", "echo 'kestrova 0.6.0  api 2'", "helper API 2 is incompatible with API 1",
       "helper 0.6.0 \u00b7 API 2"},
      {"three words", "echo 'kestrova 0.6.0 api'", "helper returned an unexpected version response",
       "helper returned an unexpected version response"},
      {"API in capitals", "echo 'kestrova 0.6.0 API 1'",
       "helper returned an unexpected version response",
       "helper returned an unexpected version response"},
      {"failing", "exit 4", "helper version check failed: exit status 4",
       "helper version check failed: exit status 4"},
  };
  for (const Case& c : cases) {
    // A new machine for each case, so no earlier helper stays registered.
    Machine m;
    // install accepts the helper whatever it answers; the problem comes to light in status and
    // doctor.
    ASSERT_EQ(m({"install", "--path", m.helper(c.script)}).status, 0);
    Json status = Json::parse(m({"status", "--json"}).out);
    EXPECT_EQ(status["installedHelper"]["reason"], c.reason) << c.name;
    EXPECT_EQ(status["command"], "reinstall Kestrova, then run: kestrova install") << c.name;
    Json report = Json::parse(m({"doctor", "--json"}).out);
    // Result 2 is the installed helper.
    EXPECT_EQ(report["results"][2]["status"], "fail") << c.name;
    EXPECT_EQ(report["results"][2]["detail"], c.doctor_detail) << c.name;
    EXPECT_EQ(report["results"][2]["remediation"],
              "reinstall Kestrova, then run: kestrova install");
  }
}

TEST(Status, AHangingHelperIsKilledAfterTwoSeconds) {
  // The helper itself hangs, or a process it started keeps its output open.
  for (const char* hang : {"echo $$ > PID\nexec sleep 30", "sleep 30 &\necho $! > PID\nwait"}) {
    Machine m;
    const std::string pid_file = m.dir.file("hung.pid");
    std::string script = hang;
    // Each script holds the placeholder once. In the first, exec keeps the shell's pid, so $$ is
    // also the pid of the sleep; in the second, $! is the pid of the sleep in the background.
    script.replace(script.find("PID"), 3, pid_file);
    ASSERT_EQ(m({"install", "--path", m.helper(script)}).status, 0);
    auto start = Clock::now();
    Json status = Json::parse(m({"status", "--json"}).out);
    auto took = Clock::now() - start;
    EXPECT_EQ(status["installedHelper"]["reason"], "helper version check timed out") << hang;
    // The lower bound shows that status waited for its limit and did not fail at once. The upper
    // one is far below the 30 seconds of the sleep, so status did not wait for that to end.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << hang;
    EXPECT_LT(took, std::chrono::seconds(6)) << hang;
    int pid = std::stoi(testing::read_file(pid_file));
    // In the second script the sleep is a child of the helper. Ending the shell alone would leave
    // it running, so what the helper started has to be ended with it.
    EXPECT_TRUE(testing::wait_for_exit(pid, std::chrono::milliseconds(2000))) << hang;
  }
}

TEST(Status, RepairCommandsInOrder) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Machine m;
  // The integration is put in place first; otherwise installing it would be the repair shown.
  ASSERT_EQ(m({"install"}).status, 0);
  // Runtime and model missing: the runtime comes first; its download is verified with
  // the digests the release publishes.
  EXPECT_EQ(Json::parse(m({"status", "--json"}).out)["command"],
            "kestrova runtime download --backend cpu");
  // Once setup has recorded the runtime, the model is the next thing in need of repair.
  m.runtime = fixture.server;
  ASSERT_EQ(m({"setup"}).status, 0);
  // A model of the wrong size is corrupt: its reason is shown; this build has no address
  // to download it from, so the repair is to put the file in place.
  fs::create_directories(fs::path(m.model()).parent_path());
  // The file exists but has five bytes, so it is reported as corrupt and not as missing.
  testing::write_file(m.model(), "short");
  ProcessResult corrupt = m({"status"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_NE(
      corrupt.out.find("\u2717 corrupt\n              model file size does not match manifest\n"),
      std::string::npos)
      << corrupt.out;
  EXPECT_TRUE(corrupt.out.ends_with("Fix:\n  kestrova model add qwen2.5-1.5b\n")) << corrupt.out;
}

// What the browser path cannot use is not ready, whatever this shell can see.
TEST(Status, ChecksWhatTheNativeHostWillUse) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  // A runtime that cannot start: its own error is shown.
  {
    Machine m;
    ASSERT_EQ(m({"install"}).status, 0);
    // m.runtime is not set, so this file in the data folder is the runtime that status finds.
    const std::string broken = m.dir.file("data/kestrova/runtime/b10240/cpu/llama-server");
    fs::create_directories(fs::path(broken).parent_path());
    // Exit status and stderr both have to show up in the reason, since they tell the user which
    // library is missing.
    testing::write_file(broken,
                        "#!/bin/sh\necho 'llama-server: error while loading shared libraries: "
                        "libllama.so' >&2\nexit 127\n");
    ::chmod(broken.c_str(), 0755);
    Json status = Json::parse(m({"status", "--json"}).out);
    EXPECT_EQ(status["ready"], false);
    // A runtime that exists but cannot start counts as not found.
    EXPECT_EQ(status["runtime"]["found"], false);
    EXPECT_EQ(status["runtime"]["reason"],
              broken +
                  " does not start: exit status 127: llama-server: error while loading shared "
                  "libraries: libllama.so");
    Json runtime_status = Json::parse(m({"runtime", "status", "--json"}).out);
    EXPECT_EQ(runtime_status[0]["healthy"], false) << "runtime status agrees";
  }
  // A model in the current folder is not the one the host loads.
  {
    Machine m;
    m.runtime = fixture.server;
    ASSERT_EQ(m({"setup"}).status, 0);
    const std::string folder = m.dir.file("work");
    fs::create_directories(folder);
    // Name and size are those of the catalog model, so nothing but its place can make status call
    // the model missing.
    fs::copy_file(fixture.model, folder + "/Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf");
    fs::resize_file(folder + "/Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf", 381332736);
    auto env = m.env();
    // sh -c takes the first argument after the script as $0, here the folder, and the rest as
    // "$@". The shell changes folder and then becomes kestrova, whose output and exit status are
    // returned.
    std::vector<std::string> argv{
        "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder, KESTROVA_BINARY, "status", "--json"};
    Json status = Json::parse(testing::run_process(argv, env).out);
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["model"]["state"], "missing");
    EXPECT_EQ(status["model"]["path"], m.model());
  }
  // The README's way: the shipped extension registered for Chromium only.
  {
    Machine m;
    m.runtime = fixture.server;
    ASSERT_EQ(
        m({"setup", "--browser", "chromium", "--extension-id", "kgnagajaedmgcfkfbbknjfgmnnejdnbb"})
            .status,
        0);
    m.put_model(fixture.model);
    // No browser is named, yet the report is about Chromium, the one that has been registered.
    ProcessResult status = m({"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("  Chromium    \u2713 integration ready\n"), std::string::npos)
        << status.out;
    // Installing again without an ID keeps the one registered.
    ASSERT_EQ(m({"install", "--browser", "chrome"}).status, 0);
    EXPECT_EQ(m({"status", "--browser", "chrome"}).status, 0);
  }
}

// A damaged list of the user's models is reported and never stops the catalog model;
// a configured server that does not answer is what needs attention.
TEST(Status, UserCatalogAndConfiguredServerProblems) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Machine m;
  m.runtime = fixture.server;
  ASSERT_EQ(m({"setup"}).status, 0);
  m.put_model(fixture.model);
  // The JSON breaks off inside the list, so it cannot be parsed.
  testing::write_file(m.dir.file("data/kestrova/user-models.json"), "{\"models\": [");
  ProcessResult status = m({"status", "--json"});
  // The broken list is a side remark: the catalog model is selected and usable, so the machine is
  // still ready.
  EXPECT_EQ(status.status, 0) << status.out;
  Json record = Json::parse(status.out);
  EXPECT_EQ(record["ready"], true);
  // Only the start is compared, as the bracket goes on with details of the damage.
  EXPECT_TRUE(
      record["userCatalogProblem"].get<std::string>().starts_with("user-models.json is damaged ("))
      << status.out;
  Json doctor = Json::parse(m({"doctor", "--json"}).out);
  // This check is not among the eight of a plain run, so it is looked up by id and not by
  // position. The flag stays false if it is absent.
  bool warned = false;
  for (const Json& check : doctor["results"]) {
    if (check["id"] == "user_catalog") {
      warned = check["status"] == "warn";
    }
  }
  EXPECT_TRUE(warned) << doctor.dump();
  EXPECT_NE(m({"model", "list"}).out.find("! user-models.json is damaged"), std::string::npos);

  // A server that was set and then went away.
  std::string gone;
  {
    // Lives only until the end of this block. It answers while backend set runs and is gone when
    // status asks for it, but the setting stays.
    testing::ScriptedServer server([](const testing::ScriptedRequest&) {
      return testing::ScriptedResponse{200, R"({"data":[{"id":"m"}]})"};
    });
    ASSERT_EQ(m({"backend", "set", server.url()}).status, 0);
    gone = server.url();
  }
  status = m({"status", "--json"});
  EXPECT_EQ(status.status, 1);
  record = Json::parse(status.out);
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["backend"]["reachable"], false);
  EXPECT_TRUE(record["backend"]["reason"].get<std::string>().starts_with(
      "cannot reach the backend at " + gone))
      << status.out;
  // The configured server takes the place of the managed one, so the repair concerns that server
  // although runtime and model are fine.
  EXPECT_EQ(record["command"], "start the server or run: kestrova backend clear");
  ASSERT_EQ(m({"backend", "clear"}).status, 0);
  // Clearing the setting is enough to be ready again: the runtime and model prepared above were
  // left as they were.
  EXPECT_EQ(m({"status", "--json"}).status, 0);
}

// A helper started with `serve`, stood in for by the scripted server.
TEST(Status, UrlMode) {
  Machine m;
  // The handler reads body and code by reference, so each step below changes the answer without a
  // new server. They are set between commands, when no kestrova process is asking.
  std::string body;
  int code = 200;
  ScriptedServer helper([&](const ScriptedRequest&) { return ScriptedResponse{code, body}; });
  // The extra field does not appear in the expected output: status writes the fields it knows and
  // does not pass the answer through.
  const std::string healthy =
      R"({"ok":true,"apiVersion":"1","helperVersion":"0.6.0","backend":{"kind":"fake","ready":true,"owned":true},"model":{"id":"m","version":"v","status":"ready"},"profile":"default","lastError":"","extra":1})";
  body = healthy;
  // Closing slashes are taken off the URL before "/health" is added, so the request path has just
  // one.
  ProcessResult ok = m({"status", "--url", helper.url() + "//", "--json"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(helper.requests().back().path, "/health");
  EXPECT_EQ(
      ok.out,
      R"({"ok":true,"apiVersion":"1","helperVersion":"0.6.0","backend":{"kind":"fake","ready":true,"owned":true},"model":{"id":"m","version":"v","status":"ready"},"profile":"default","lastError":""})"
      "\n");
  ProcessResult human = m({"status", "--url", helper.url()});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "Kestrova Service  \u2713 Ready\n\n  Helper      \u2713 running  " +
                           helper.url() +
                           "\n  API         v1  \u00b7  helper 0.6.0\n  Backend     fake  \u2713 "
                           "ready\n  Model       m  v  \u2713 ready\n  Profile     default\n");

  // Most fields are missing, which must not be an error. The HTTP status is 200, so "ok" decides
  // the exit status and lastError is shown as the reason.
  body =
      R"({"ok":false,"backend":{"kind":"llama.cpp"},"model":{"status":"loading"},"lastError":"boom"})";
  ProcessResult not_ok = m({"status", "--url", helper.url()});
  EXPECT_EQ(not_ok.status, 1);
  EXPECT_EQ(not_ok.err, "");
  EXPECT_NE(not_ok.out.find("  Helper      \u2717 unavailable\n              boom\n"),
            std::string::npos);
  EXPECT_TRUE(not_ok.out.ends_with("\nNext:\n  kestrova doctor\n")) << not_ok.out;
  EXPECT_EQ(m({"status", "--url", helper.url(), "--json"}).status, 1);

  // The body is still the one from the step before, but "boom" is not shown: an HTTP error is
  // reported by its code alone.
  code = 503;
  ProcessResult unavailable = m({"status", "--url", helper.url()});
  EXPECT_EQ(unavailable.status, 1);
  EXPECT_EQ(unavailable.out,
            "  Helper      \u2717 not ready\n              helper returned HTTP 503\n");
  EXPECT_EQ(
      m({"status", "--url", helper.url(), "--json"}).out,
      R"({"ok":false,"error":{"code":"helper_http_error","message":"Helper returned an error","detail":"helper returned HTTP 503","command":"kestrova doctor"}})"
      "\n");

  // Back to 200, so that the body alone is what makes the answer invalid.
  code = 200;
  body = "<html>not json</html>";
  ProcessResult invalid = m({"status", "--url", helper.url(), "--json"});
  EXPECT_EQ(invalid.status, 1);
  // With --json, errors too are a record on stdout and stderr stays empty, so a caller can always
  // parse the output.
  EXPECT_EQ(invalid.err, "");
  Json invalid_record = Json::parse(invalid.out);
  EXPECT_EQ(invalid_record["error"]["code"], "invalid_helper_response");
  EXPECT_EQ(invalid_record["error"]["command"], "kestrova doctor");
  EXPECT_EQ(invalid_record["error"]["detail"], helper.url() + "/health did not answer with JSON");
  ProcessResult invalid_human = m({"status", "--url", helper.url()});
  EXPECT_EQ(invalid_human.status, 1);
  EXPECT_EQ(invalid_human.err, "");
  EXPECT_EQ(invalid_human.out,
            "Kestrova Service  \u2717 Needs attention\n\n"
            "  Helper      \u2717 invalid response\n"
            "              " +
                helper.url() +
                "/health did not answer with JSON\n\n"
                "Next:\n  kestrova doctor\n");

  // Nothing listens there.
  std::string dead =
      "http://127.0.0.1:" +
      std::to_string(ScriptedServer([](const auto&) { return ScriptedResponse{}; }).port());
  // The temporary server lived only until the end of the statement above, so its port has been
  // given up by now.
  ProcessResult unreachable = m({"status", "--url", dead, "--json"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err, "");
  Json unreachable_record = Json::parse(unreachable.out);
  EXPECT_EQ(unreachable_record["ok"], false);
  // A script can tell the failures apart by this code: no connection here, an HTTP error or an
  // answer that is not JSON in the steps before.
  EXPECT_EQ(unreachable_record["error"]["code"], "helper_unreachable");
  EXPECT_EQ(unreachable_record["error"]["command"], "kestrova doctor");
  ProcessResult unreachable_human = m({"status", "--url", dead});
  EXPECT_EQ(unreachable_human.status, 1);
  EXPECT_NE(unreachable_human.out.find("  Helper      \u2717 unreachable\n"), std::string::npos);
}

TEST(DoctorReport, CountsVerdictsAndLayout) {
  struct Case {
    std::vector<diagnostics::CheckStatus> statuses;
    std::string verdict;
  };
  using S = diagnostics::CheckStatus;
  // One failure outweighs the warnings, which are then left out of the heading, and skipped checks
  // do not affect it. The last two cases and the two with warnings also cover singular and plural.
  const Case cases[] = {
      {{S::pass, S::pass}, "\u2713 Ready"},
      {{S::pass, S::warn}, "\u26a0 1 warning"},
      {{S::warn, S::warn, S::skip}, "\u26a0 2 warnings"},
      {{S::fail, S::warn}, "\u2717 1 issue found"},
      {{S::fail, S::fail, S::pass}, "\u2717 2 issues found"},
  };
  // Applies to the whole process and is undone after the loop, so later tests get the normal
  // behaviour back.
  ui::override_colour(false);
  for (const Case& c : cases) {
    diagnostics::Report report = diagnostics::NewReport("chrome", "x");
    std::int64_t total = 0;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // The first result goes into the group "First" and the others into "Second", so the layout
      // has two headings. The durations are 3, 4, 5, so three results must add up to 12.
      report.Add({"id" + std::to_string(i), i == 0 ? "First" : "Second", c.statuses[i], "Label", "",
                  "", static_cast<std::int64_t>(i + 3)});
      total += static_cast<std::int64_t>(i + 3);
    }
    EXPECT_EQ(report.TotalDurationMS, total);
    // Warnings and skipped checks leave a report ready; only a failure does not.
    EXPECT_EQ(report.Ready, report.Summary.Failed == 0);
    EXPECT_EQ(report.Summary.Passed + report.Summary.Warnings + report.Summary.Failed +
                  report.Summary.Skipped,
              static_cast<std::int64_t>(c.statuses.size()));
    std::ostringstream out;
    ui::set_output(out);
    printDoctorReport(report);
    // The console must be set back before out goes out of scope at the end of the round.
    ui::set_output(std::cout);
    // The layout is fixed here: heading, a blank line, then the first group's title.
    EXPECT_EQ(out.str().rfind("Kestrova Doctor  v0.6.0  " + c.verdict + "\n\nFirst\n", 0), 0u)
        << out.str();
    EXPECT_NE(out.str().find("\n\nSecond\n"), std::string::npos);
  }
  ui::override_colour(std::nullopt);
  // Paths under the home folder are shown with "~"; the record keeps them whole.
  testing::ScopedEnv home("HOME", "/home/ann");
  diagnostics::Report report = diagnostics::NewReport("chrome", "x");
  report.Add({"p", "Files", diagnostics::CheckStatus::warn, "Folder",
              "/home/ann/data \u00b7 not created yet", "fix", 0});
  std::ostringstream out;
  ui::set_output(out);
  printDoctorReport(report);
  ui::set_output(std::cout);
  EXPECT_NE(out.str().find("  \u26a0  Folder            ~/data \u00b7 not created yet\n"
                           "     Fix: fix\n"),
            std::string::npos)
      << out.str();
  JsonWriter json;
  diagnostics::write_json(json, report);
  // The "~" belongs to the printed form; programs reading the JSON get a path they can open.
  EXPECT_NE(json.str().find("\"detail\":\"/home/ann/data \u00b7 not created yet\""),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::cmd
