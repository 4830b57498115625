// The command program as users and browsers run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cmd/kestrova/app.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova {
namespace {

using testing::ProcessResult;
using testing::run_kestrova;
using testing::TempDir;

const std::string kUsage =
    "kestrova  v0.6.0\n"
    "\n"
    "Setup:\n"
    "  setup [--browser ...]           Install runtime and browser integration\n"
#ifdef _WIN32
    "  runtime download --backend ...  Download the Windows CPU or CUDA runtime\n"
#else
    "  runtime download --backend ...  Download the llama.cpp CPU runtime\n"
#endif
    "  model download [--channel ID]   Download an official model\n"
    "  install                         Install the Chrome integration\n"
    "  uninstall [--browser all]       Remove browser integration and optionally local data\n"
    "\n"
    "Commands:\n"
    "  benchmark --backend cpu|cuda    Benchmark llama.cpp with a JSONL subtitle set\n"
    "  serve [--model FILE]            Serve the translation API on 127.0.0.1\n"
    "  status [--json]                 Check whether Kestrova is ready\n"
    "  doctor [--json] [--deep]        Diagnose setup and inference problems\n"
    "  translate FILE... [-o OUT]      Translate subtitle files or folders of them\n"
    "  cache show [--json]             Show the translations kept on disk\n"
    "  cache clear                     Remove every kept translation\n"
    "  cache limit MB                  Cap the kept translations (0: off)\n"
    "  model status [--json]           Inspect the installed model\n"
    "  model list [--json]             List the models and their states\n"
    "  model recommended [--json]      List recommended models to add\n"
    "  model add SOURCE [--name NAME]  Add a model (a recommended name, a .gguf file, hf: or "
    "https://)\n"
    "  model use CHANNEL               Choose the model to translate with\n"
    "  model remove CHANNEL            Remove a model (your own files stay)\n"
    "  backend set URL [--model NAME]  Translate with an inference server you run\n"
    "  backend show [--json]           Show the configured inference server\n"
    "  backend clear                   Go back to the llama-server Kestrova runs\n"
    "  logs                            Print the Native Host log path\n"
    "  version                         Print helper and API versions\n";

// Every run gets a private data folder so that nothing touches the user's.
struct Cli {
  TempDir data;
  ProcessResult operator()(const std::vector<std::string>& args,
                           std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace(testing::kDataHomeVariable, data.path());
    env.emplace("NO_COLOR", "1");
    ProcessResult r = run_kestrova(args, env);
#ifdef _WIN32
    // Console text ends its lines with CR LF on Windows.
    for (std::string* text : {&r.out, &r.err}) {
      for (std::size_t at = 0; (at = text->find("\r\n", at)) != std::string::npos;) {
        text->erase(at, 1);
      }
    }
#endif
    return r;
  }
  std::string folder() const {
    return testing::data_folder_under(data.path());
  }
  std::string log_path() const {
    return join_path({folder(), "logs", "native-host.log"});
  }
};

TEST(Cli, UsageForNoArgumentsAndHelpWords) {
  Cli cli;
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}}) {
    ProcessResult r = cli(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnknownCommandsPrintErrorBlankLineAndUsage) {
  Cli cli;
  for (const char* word : {"Help", "HELP", "-help", "frobnicate"}) {
    ProcessResult r = cli({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, std::string("Error: unknown command: ") + word + "\n\n" + kUsage) << word;
  }
}

TEST(Cli, VersionAndLogs) {
  Cli cli;
  ProcessResult v = cli({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kestrova 0.6.0  api 1\n");
  ProcessResult l = cli({"logs"});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.out, cli.log_path() + "\n");
  EXPECT_FALSE(std::filesystem::exists(cli.folder()));
}

// A user whose name is not ASCII: the data folder and the arguments keep every
// character (on Windows they are read as UTF-16, not through the ANSI code page).
TEST(Cli, DataFolderAndArgumentsThatAreNotAscii) {
  Cli cli;
  const std::string home = join_path({cli.data.path(), "Zo\u00eb \u674e"});
  ProcessResult l = cli({"logs"}, {{testing::kDataHomeVariable, home}});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.out, join_path({testing::data_folder_under(home), "logs", "native-host.log"}) + "\n");
  ProcessResult unknown = cli({"\u00fcbersetze"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("Error: unknown command: \u00fcbersetze\n", 0), 0u) << unknown.err;
}

TEST(Cli, VersionIsBoldOnColourTerminalsOnly) {
  Cli cli;
  const std::string bold = "\x1b[1mkestrova 0.6.0\x1b[0m  api 1\n";
  const std::string plain = "kestrova 0.6.0  api 1\n";
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    std::optional<std::string> force;
    std::string out;
  };
  const Case cases[] = {
      {"forced without a terminal", std::nullopt, "1", bold},
      {"forced with any other value", std::nullopt, "yes", bold},
      {"empty force counts as unset", std::nullopt, "", plain},
      {"force 0 is off", std::nullopt, "0", plain},
      {"NO_COLOR wins over force", "1", "1", plain},
      {"empty NO_COLOR counts as unset", "", "1", bold},
      {"neither, and no terminal", std::nullopt, std::nullopt, plain},
  };
  for (const Case& c : cases) {
    ProcessResult r = cli({"version"}, {{"NO_COLOR", c.no_color}, {"CLICOLOR_FORCE", c.force}});
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(Cli, ModelStatusReportsAndExitsWithTheModelsState) {
  Cli cli;
  const std::string path = join_path({cli.folder(), "models", "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf"});
  // The home folder is the temporary folder, so the file row shows a short "~/" path.
  auto cli_at_home = [&](std::vector<std::string> args) {
    return cli(args, {{testing::kHomeVariable, cli.data.path()}});
  };
#ifdef _WIN32
  // (Shown with forward slashes, as on every system.)
  const std::string compact_model_path = "~/Kestrova/models/Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf";
#else
  const std::string compact_model_path = "~/kestrova/models/Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf";
#endif
  ProcessResult missing = cli_at_home({"model", "status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.out,
            "  Model       marlo-en-zh-tw-0.6b  (2026.10)\n"
            "  File        " +
                compact_model_path +
                "\n"
                "  State       \u2717 missing\n"
                "              model file does not exist\n"
                "\n"
                "Fix:\n"
                "  kestrova model download\n");
  ProcessResult missing_json = cli({"model", "status", "--json"});
  EXPECT_EQ(missing_json.status, 1);
  EXPECT_EQ(missing_json.err, "");
  Json record = Json::parse(missing_json.out);
  EXPECT_EQ(record["state"], "missing");
  EXPECT_EQ(record["path"], path);
  EXPECT_EQ(record["command"], "kestrova model download --channel stable");

  // A file of the catalog's size (no digest in this build's catalog): ready.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path).close(); }
  std::filesystem::resize_file(path, 381332736);
  ProcessResult ready = cli({"model", "status"});
  EXPECT_EQ(ready.status, 0);
  EXPECT_NE(ready.out.find("  State       \u2713 ready\n"), std::string::npos) << ready.out;
  EXPECT_EQ(ready.out.find("Fix:"), std::string::npos);
  ProcessResult ready_json = cli({"model", "status", "--json"});
  EXPECT_EQ(ready_json.status, 0);
  Json ready_record = Json::parse(ready_json.out);
  EXPECT_EQ(ready_record["state"], "ready");
  EXPECT_FALSE(ready_record.contains("command"));
  EXPECT_EQ(ready_json.out.rfind("{\n  \"id\": \"marlo-en-zh-tw-0.6b\",\n", 0), 0u);

  // The wrong size: corrupt, not ready.
  std::filesystem::resize_file(path, 1000);
  ProcessResult corrupt = cli({"model", "status", "--json"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(Json::parse(corrupt.out)["state"], "corrupt");
}

TEST(Cli, CommandHelpExitsZeroWithOptionList) {
  Cli cli;
  ProcessResult r = cli({"serve", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // A command's usage shows its invocation, with what it takes, then its options.
  EXPECT_EQ(r.err.rfind("Usage: kestrova serve [--model FILE]\n\nOptions:\n", 0), 0u) << r.err;
  EXPECT_NE(
      r.err.find("  -token string\n    \tlocal bearer token (default \"plinth-gorse-marrow\")\n"),
      std::string::npos);
  for (auto [command, first_line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"doctor", "--help"}, "Usage: kestrova doctor [--json] [--deep]"},
           {{"model", "status", "-h"}, "Usage: kestrova model status [--json]"},
           {{"model", "download", "-h"}, "Usage of model download:"},
           {{"runtime", "download", "-help"}, "Usage: kestrova runtime download --backend ..."},
           {{"translate", "--help"}, "Usage: kestrova translate FILE... [-o OUT]"},
           {{"help", "translate"}, "Usage: kestrova translate FILE... [-o OUT]"},
           {{"help", "cache", "limit"}, "Usage: kestrova cache limit MB"},
           {{"native-host", "-h"}, "Usage of native-host:"},
           {{"install-native-host", "-h"}, "Usage: kestrova install"}}) {
    ProcessResult help = cli(command);
    EXPECT_EQ(help.status, 0) << first_line;
    EXPECT_EQ(help.err.rfind(first_line + "\n", 0), 0u) << help.err;
  }
}

TEST(Cli, OptionErrorsPrintComplaintAndListingWithoutErrorLine) {
  Cli cli;
  ProcessResult r = cli({"doctor", "--timeout", "soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind("invalid value \"soon\" for flag -timeout: parse error\nUsage: kestrova doctor "
                  "[--json] [--deep]\n",
                  0),
      0u)
      << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos);
}

TEST(Cli, ModelDownloadOptionErrorIsAlsoReportedByTheEntryPoint) {
  Cli cli;
  ProcessResult r = cli({"model", "download", "--nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\nUsage of model download:\n", 0), 0u);
  EXPECT_NE(r.err.find("\nError: flag provided but not defined: -nope\n"), std::string::npos);
}

// The groups of subcommands answer alike, from the one command table.
TEST(Cli, SubcommandDispatch) {
  Cli cli;
  struct Group {
    const char* word;
    std::string usage;
  };
  const Group groups[] = {
      {"model",
       "Usage: kestrova model <command>\n\nCommands:\n"
       "  download     Download an official model                                      "
       "[--channel ID]\n"
       "  status       Inspect the installed model                                     [--json]\n"
       "  list         List the models and their states                                [--json]\n"
       "  recommended  List recommended models to add                                  [--json]\n"
       "  add          Add a model (a recommended name, a .gguf file, hf: or https://) SOURCE "
       "[--name NAME]\n"
       "  use          Choose the model to translate with                              CHANNEL\n"
       "  remove       Remove a model (your own files stay)                            "
       "CHANNEL\n"},
      {"runtime",
#ifdef _WIN32
       "Usage: kestrova runtime <command>\n\nCommands:\n"
       "  download    Download the Windows CPU or CUDA runtime --backend ...\n"
       "  status      Inspect the installed runtimes           [--json]\n"},
#else
       "Usage: kestrova runtime <command>\n\nCommands:\n"
       "  download    Download the llama.cpp CPU runtime --backend ...\n"
       "  status      Inspect the installed runtimes     [--json]\n"},
#endif
  };
  for (const Group& g : groups) {
    for (const char* help : {"help", "-h", "--help"}) {
      ProcessResult asked = cli({g.word, help});
      EXPECT_EQ(asked.status, 0) << g.word << " " << help;
      EXPECT_EQ(asked.out, g.usage) << g.word << " " << help;
    }
    ProcessResult unknown = cli({g.word, "lists"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "Error: unknown " + std::string(g.word) + " command: lists\n\n" + g.usage);
    ProcessResult none = cli({g.word});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: " + std::string(g.word) + " subcommand is required\n\n" + g.usage);
  }
}

// The shell's completion comes from the command table: words, subcommands, the
// options of a command and the values of options that take a fixed set.
TEST(Cli, CompletionWordsComeFromTheCommandTable) {
  Cli cli;
  auto words = [&](const std::vector<std::string>& typed) {
    std::vector<std::string> argv{"__complete"};
    argv.insert(argv.end(), typed.begin(), typed.end());
    ProcessResult r = cli(argv);
    EXPECT_EQ(r.status, 0);
    return r.out;
  };
  const std::string top = words({""});
  for (const char* word : {"setup\n", "serve\n", "status\n", "model\n", "runtime\n"}) {
    EXPECT_NE(top.find(word), std::string::npos) << word << " in " << top;
  }
  EXPECT_EQ(top.find("metal"), std::string::npos);
  EXPECT_EQ(top.find("__complete"), std::string::npos);
  EXPECT_EQ(words({"model", ""}), "download\nstatus\nlist\nrecommended\nadd\nuse\nremove\n");
  EXPECT_EQ(words({"backend", ""}), "set\nshow\nclear\n");
  EXPECT_EQ(words({"model", "add", "--prompt", ""}), "chat\nsubtitle-v1\n");
  EXPECT_EQ(words({"backend", "set", "--model", ""}), "");
  EXPECT_EQ(words({"uninstall", "--browser", ""}), "chrome\nchromium\nedge\nall\n");
  EXPECT_EQ(words({"setup", "--browser", ""}), "chrome\nchromium\nedge\n");
  EXPECT_EQ(words({"benchmark", "--backend", ""}), "auto\ncpu\ncuda\n");
  EXPECT_EQ(words({"serve", "--model", ""}), "__files\n");
  EXPECT_EQ(words({"status", "--"}), "--url\n--json\n--browser\n--extension-id\n-h\n");
}

// What the table lists for completion is what each command takes: its option list.
TEST(Cli, EveryCommandsOptionsAreTheOnesItTakes) {
  Cli cli;
  const std::vector<std::pair<std::string, std::string>> rows = cmd::command_options();
  ASSERT_GT(rows.size(), 10u);
  for (const auto& [command, options] : rows) {
    std::vector<std::string> args;
    for (std::string_view word : split(command, " ")) {
      args.emplace_back(word);
    }
    args.push_back("-h");
    ProcessResult help = cli(args);
    std::set<std::string> taken;
    std::istringstream lines(help.err + help.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("  -")) {
        taken.insert("-" + line.substr(2, line.find(' ', 2) - 2));
      }
    }
    std::set<std::string> listed;
    for (std::string_view option : split(options, " ")) {
      if (!option.empty()) {
        listed.insert(std::string(option));
      }
    }
    EXPECT_EQ(listed, taken) << command << " (status " << help.status << ", printed: \""
                             << help.err + help.out << "\")";
  }
}

TEST(Cli, BackendOptionDefaultsComeFromTheEnvironment) {
  Cli cli;
  auto listing = [&](std::map<std::string, std::optional<std::string>> env) {
    return cli({"native-host", "-h"}, std::move(env)).err;
  };
  const std::string fake_on = "use in-process fake backend (default true)";
  EXPECT_NE(listing({{"KESTROVA_E2E_FAKE_BACKEND", "1"}}).find(fake_on), std::string::npos);
  for (const char* value : {"true", " 1", "01", ""}) {
    EXPECT_EQ(listing({{"KESTROVA_E2E_FAKE_BACKEND", value}}).find(fake_on), std::string::npos)
        << value;
  }
  EXPECT_NE(listing({{"KESTROVA_BACKEND", " cuda \t"}}).find("(default \"cuda\")"),
            std::string::npos);
  EXPECT_NE(listing({{"KESTROVA_BACKEND", "  "}}).find("(default \"auto\")"), std::string::npos);
}

TEST(Cli, NativeHostFailuresAreLogged) {
  Cli cli;
  ProcessResult r = cli({"native-host", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of native-host:\n", 0), 0u);
  std::string log = testing::read_file(cli.log_path());
  // "<RFC 3339 time> <message>\n"
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.substr(log.find(' ')), " flag provided but not defined: -bogus\n");
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], 'T');
}

#ifndef _WIN32
// (File modes and the umask are POSIX's.)
TEST(Cli, NativeHostLogIsAppendedLineByLineWithMode0644) {
  Cli cli;
  mode_t old_umask = ::umask(0);  // the program, not the umask, decides the mode
  for (const char* option : {"--first", "--second"}) {
    EXPECT_EQ(cli({"native-host", option}).status, 1);
  }
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(cli.log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string log = testing::read_file(cli.log_path());
  auto lines = split(log, "\n");
  ASSERT_EQ(lines.size(), 3u) << log;  // two lines and the empty rest after the last
  EXPECT_TRUE(lines[0].ends_with(" flag provided but not defined: -first")) << log;
  EXPECT_TRUE(lines[1].ends_with(" flag provided but not defined: -second")) << log;
}

#endif

TEST(Cli, BrowserStartRunsTheNativeHost) {
  Cli cli;
  const std::string origin = "chrome-extension://" + std::string(32, 'a') + "/";
  // One health frame, then the end of the input: the host answers and ends normally.
  const std::string json = R"({"id":"a","type":"health"})";
  std::string frame = {static_cast<char>(json.size()), 0, 0, 0};
  frame += json;
  ProcessResult started = run_kestrova(
      {origin, "--parent-window=0"},
      {{testing::kDataHomeVariable, cli.data.path()}, {"KESTROVA_E2E_FAKE_BACKEND", "1"}}, frame);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find(R"("id":"a","type":"health.result","ok":true)"), std::string::npos)
      << started.out;
  for (std::string bad : {"chrome-extension://" + std::string(31, 'a') + "/",
                          "chrome-extension://" + std::string(33, 'a') + "/",
                          "chrome-extension://" + std::string(31, 'a') + "q/",
                          "chrome-extension://" + std::string(31, 'a') + "A/",
                          "chrome-extension://" + std::string(32, 'a')}) {
    ProcessResult r = cli({bad});
    EXPECT_EQ(r.err.rfind("Error: unknown command: " + bad + "\n", 0), 0u) << bad;
  }
}

TEST(Cli, UncreatableLogFolderStillReportsTheError) {
  TempDir dir;
  testing::write_file(dir.file("blocker"), "a file where the data folder should be");
  ProcessResult r =
      run_kestrova({"native-host", "--bogus"},
                   {{testing::kDataHomeVariable, dir.file("blocker")}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
