#include "cmd/kestrova/app.hpp"

#include <iostream>
#include <span>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "nativehost/host_log.hpp"
#include "nativehost/origin.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/backend.hpp"
#include "store/translator_choice.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

// Where a command is listed in the usage.
enum class Listing { setup, commands, unlisted };

// One row per command word and subcommand: usage, help, dispatch and the shell's
// completion are all made from this table.
struct CommandRow {
  std::string_view words;        // "status", "model download"
  Listing listing;               // where the usage lists it
  std::string_view usage;        // the invocation as the usage shows it
  std::string_view description;  // the usage's description
  std::string_view options;      // its option names, for completion
  Handler handler;               // null for a word that only groups subcommands
};

Result<void> print_usage_command(const Args& args);

Result<void> completeCommand(const Args& args);

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> rows = {
      {"setup", Listing::setup, "setup [--browser ...]", "Install runtime and browser integration",
       "--browser --extension-id --backend --model", setupCommand},
      {"runtime", Listing::unlisted, "", "", "", nullptr},
      {"runtime download", Listing::setup, "runtime download --backend ...",
       runtime::platformRuntimeDownloadDescription(), "--backend", runtimeDownload},
      {"runtime status", Listing::unlisted, "runtime status [--json]",
       "Inspect the installed runtimes", "--json", runtimeStatus},
      {"model", Listing::unlisted, "", "", "", nullptr},
      {"model download", Listing::setup, "model download [--channel ID]",
       "Download an official model", "--channel", modelDownload},
      {"install", Listing::setup, "install", "Install the Chrome integration",
       "--browser --extension-id --path --home --workdir", installCommand},
      {"uninstall", Listing::setup, "uninstall [--browser all]",
       "Remove browser integration and optionally local data",
       "--browser --purge --yes --home --json", uninstallCommand},
      {"benchmark", Listing::commands, "benchmark --backend cpu|cuda",
       "Benchmark llama.cpp with a JSONL subtitle set",
       "--backend --runtime --model --dataset --output --warmup --limit --startup-timeout "
       "--request-timeout --json",
       benchmarkCommand},
      {"serve", Listing::commands, "serve [--model FILE]", "Serve the translation API on 127.0.0.1",
       "--host --port --token --allow-origin --fake-backend --backend-url --model --backend",
       serve},
      {"status", Listing::commands, "status [--json]", "Check whether Kestrova is ready",
       "--url --json --browser --extension-id", statusCommand},
      {"doctor", Listing::commands, "doctor [--json] [--deep]",
       "Diagnose setup and inference problems", "--json --deep --timeout --browser --extension-id",
       doctorCommand},
      {"translate", Listing::commands, "translate FILE... [-o OUT]",
       "Translate subtitle files or folders of them",
       "--o --bilingual --context --jobs --force --timeout --model --encoding --track "
       "--fake-backend "
       "--backend-url",
       translateCommand},
      {"cache", Listing::unlisted, "", "", "", nullptr},
      {"cache show", Listing::commands, "cache show [--json]", "Show the translations kept on disk",
       "--json", cache_show},
      {"cache clear", Listing::commands, "cache clear", "Remove every kept translation", "",
       cache_clear},
      {"cache limit", Listing::commands, "cache limit MB", "Cap the kept translations (0: off)", "",
       cache_limit},
      {"model status", Listing::commands, "model status [--json]", "Inspect the installed model",
       "--json", modelStatus},
      {"model list", Listing::commands, "model list [--json]", "List the models and their states",
       "--json", model_list},
      {"model recommended", Listing::commands, "model recommended [--json]",
       "List recommended models to add", "--json", model_recommended},
      {"model add", Listing::commands, "model add SOURCE [--name NAME]",
       "Add a model (a recommended name, a .gguf file, hf: or https://)",
       "--name --sha256 --prompt", model_add},
      {"model use", Listing::commands, "model use CHANNEL", "Choose the model to translate with",
       "", model_use},
      {"model remove", Listing::commands, "model remove CHANNEL",
       "Remove a model (your own files stay)", "", model_remove},
      {"backend", Listing::unlisted, "", "", "", nullptr},
      {"backend set", Listing::commands, "backend set URL [--model NAME]",
       "Translate with an inference server you run", "--model --api-key-env --prompt", backend_set},
      {"backend show", Listing::commands, "backend show [--json]",
       "Show the configured inference server", "--json", backend_show},
      {"backend clear", Listing::commands, "backend clear",
       "Go back to the llama-server Kestrova runs", "", backend_clear},
      {"logs", Listing::commands, "logs", "Print the Native Host log path", "", logs},
      {"version", Listing::commands, "version", "Print helper and API versions", "", version},
      {"--version", Listing::unlisted, "", "", "", version},
      {"-V", Listing::unlisted, "", "", "", version},
      {"help", Listing::unlisted, "", "", "", print_usage_command},
      {"-h", Listing::unlisted, "", "", "", print_usage_command},
      {"--help", Listing::unlisted, "", "", "", print_usage_command},
      {"install-native-host", Listing::unlisted, "", "",
       "--browser --extension-id --path --home --workdir", installCommand},
      {"native-host", Listing::unlisted, "", "", "--fake-backend --backend-url --model --backend",
       nativeHost},
      {"__complete", Listing::unlisted, "", "", "", completeCommand},
  };
  return rows;
}

// The fixed values an option takes, for completion ("" as the command: any command);
// "__files" and "__dirs" ask the shell for names.
struct OptionValues {
  std::string_view command;
  std::string_view option;
  std::string_view values;
};

constexpr OptionValues kOptionValues[] = {
    {"uninstall", "--browser", "chrome chromium edge all"},
    {"", "--browser", "chrome chromium edge"},
    {"runtime download", "--backend", "cpu cuda"},
    {"", "--backend", "auto cpu cuda"},
    {"backend set", "--model", ""},
    {"", "--model", "__files"},
    {"", "--prompt", "chat subtitle-v1"},
    {"", "--dataset", "__files"},
    {"", "--output", "__files"},
    {"", "--runtime", "__files"},
    {"", "--path", "__files"},
    {"", "--home", "__dirs"},
    {"", "--workdir", "__dirs"},
};

// The row named by the first words of the arguments (two for a subcommand), and how
// many words it took; null when none is.
const CommandRow* find_command(const Args& args, std::size_t& used) {
  const CommandRow* found = nullptr;
  for (const CommandRow& row : command_table()) {
    std::vector<std::string_view> words = split(row.words, " ");
    if (words.size() > args.size()) {
      continue;
    }
    bool match = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
      match = match && words[i] == args[i];
    }
    if (match && (found == nullptr || words.size() > used)) {
      found = &row;
      used = words.size();
    }
  }
  return found;
}

// The rows under a group word ("model download" and "model status" under "model").
std::vector<const CommandRow*> subcommands_of(std::string_view group) {
  std::vector<const CommandRow*> rows;
  const std::string prefix = std::string(group) + " ";
  for (const CommandRow& row : command_table()) {
    if (row.words.starts_with(prefix)) {
      rows.push_back(&row);
    }
  }
  return rows;
}

// "Usage: kestrova model <command>" and the subcommands with what they take.
void print_group_usage_to(std::ostream& out, std::string_view group) {
  auto rows = subcommands_of(group);
  std::size_t width = 0;
  std::size_t word_width = 10;
  for (const CommandRow* row : rows) {
    width = std::max(width, count_code_points(row->description));
    word_width = std::max(word_width, row->words.size() - group.size() - 1);
  }
  out << "Usage: kestrova " << group << " <command>\n\nCommands:\n";
  for (const CommandRow* row : rows) {
    const std::string_view word = row->words.substr(group.size() + 1);
    std::string_view hint = row->usage.substr(std::min(row->usage.size(), row->words.size()));
    hint = trim_space(hint);
    out << "  " << pad_right(word, word_width) << "  " << pad_right(row->description, width) << ' '
        << hint << '\n';
  }
}

void print_rows(std::ostream& out, Listing listing) {
  constexpr size_t kTextWidth = 32;
  for (const CommandRow& row : command_table()) {
    if (row.listing != listing) {
      continue;
    }
    out << "  " << pad_right(row.usage, kTextWidth);
    if (count_code_points(row.usage) >= kTextWidth) {
      out << "  ";
    }
    out << ui::Dim(row.description) << '\n';
  }
}

// Prints the error, an empty line and the usage (of a group, when given) on standard
// error; the error comes back as already reported.
Error usage_error(const std::string& message, std::string_view group = {}) {
  Error error(message);
  ui::PrintError(error);
  std::cerr << '\n';
  if (group.empty()) {
    printUsageTo(std::cerr);
  } else {
    print_group_usage_to(std::cerr, group);
  }
  return silentError(std::move(error));
}

// `kestrova __complete WORD...`: the words typed after "kestrova", the last one being
// completed; prints the candidates, one per line (the shell keeps those that start with
// what is typed), or "__files"/"__dirs" for names from the file system.
Result<void> completeCommand(const Args& args) {
  std::ostream& out = ui::output();
  const Args typed(args.begin(), args.empty() ? args.end() : args.end() - 1);
  std::vector<std::string_view> command_words;  // the words before the options
  for (const std::string& word : typed) {
    if (word.starts_with("-")) {
      break;
    }
    command_words.push_back(word);
  }
  std::string command;
  for (std::string_view word : command_words) {
    if (!command.empty()) {
      command += ' ';
    }
    command += word;
  }
  // The value of an option that takes one of a fixed set.
  if (!typed.empty() && typed.back().starts_with("-")) {
    std::string option = typed.back();
    if (!option.starts_with("--")) {
      option = "-" + option;
    }
    for (const OptionValues& values : kOptionValues) {
      if (values.option == option && (values.command.empty() || values.command == command)) {
        for (std::string_view value : split(values.values, " ")) {
          if (!value.empty()) {
            out << value << '\n';
          }
        }
        return {};
      }
    }
  }
  const std::string current = args.empty() ? "" : args.back();
  // Options of the command being typed.
  if (current.starts_with("-")) {
    for (const CommandRow& row : command_table()) {
      if (row.words == command && row.handler != nullptr) {
        for (std::string_view option : split(row.options, " ")) {
          if (!option.empty()) {
            out << option << '\n';
          }
        }
        out << "-h\n";
      }
    }
    return {};
  }
  // A command word, or a subcommand of the group typed.
  for (const CommandRow& row : command_table()) {
    std::vector<std::string_view> words = split(row.words, " ");
    if (words.size() != command_words.size() + 1 || row.words.starts_with("_")) {
      continue;
    }
    bool match = true;
    for (std::size_t i = 0; i < command_words.size(); ++i) {
      match = match && words[i] == command_words[i];
    }
    if (match && !(words.size() == 1 && words[0].starts_with("-"))) {
      out << words.back() << '\n';
    }
  }
  return {};
}

// `kestrova help [COMMAND...]`: the general usage, or a command's own (its invocation
// and options), or a group's subcommands.
Result<void> print_usage_command(const Args& args) {
  if (args.empty()) {
    printUsage();
    return {};
  }
  std::size_t used = 0;
  const CommandRow* row = find_command(args, used);
  if (row == nullptr || row->words.starts_with("_") || row->words.starts_with("-")) {
    return fail(usage_error("unknown command: " + args[0]));
  }
  if (row->handler == nullptr) {
    print_group_usage_to(ui::output(), row->words);
    return {};
  }
  if (row->handler == print_usage_command) {
    printUsage();
    return {};
  }
  // The command prints its own usage when asked for help.
  auto shown = row->handler({"--help"});
  if (!shown && shown.error().is(ErrorKind::help_requested)) {
    return {};
  }
  return shown;
}

// The invocation a command's usage shows, from its row of the table.
std::string usage_of(std::string_view words) {
  for (const CommandRow& row : command_table()) {
    if (row.words == words && !row.usage.empty()) {
      return "kestrova " + std::string(row.usage);
    }
  }
  return "";
}

}  // namespace

Args normalizeInvocation(const Args& args) {
  if (nativehost::IsBrowserInvocation(args)) {
    return {"native-host"};
  }
  return args;
}

void printUsageTo(std::ostream& out) {
  out << ui::Bold("kestrova") << "  " << ui::Dim("v" + std::string(HelperVersion)) << "\n\n";
  out << ui::Bold("Setup:") << '\n';
  print_rows(out, Listing::setup);
  out << '\n';
  out << ui::Bold("Commands:") << '\n';
  print_rows(out, Listing::commands);
}

void printUsage() {
  printUsageTo(ui::output());
}

Result<void> run(const Args& args) {
  if (args.empty()) {
    printUsage();
    return {};
  }
  std::size_t used = 0;
  const CommandRow* row = find_command(args, used);
  if (row == nullptr) {
    return fail(usage_error("unknown command: " + args[0]));
  }
  if (row->handler == nullptr) {
    // A word that groups subcommands: help, or the subcommand is missing or unknown.
    const Args rest(args.begin() + 1, args.end());
    if (!rest.empty() && (rest[0] == "-h" || rest[0] == "--help" || rest[0] == "help")) {
      print_group_usage_to(ui::output(), row->words);
      return {};
    }
    if (rest.empty()) {
      return fail(usage_error(std::string(row->words) + " subcommand is required", row->words));
    }
    return fail(
        usage_error("unknown " + std::string(row->words) + " command: " + rest[0], row->words));
  }
  return row->handler(Args(args.begin() + static_cast<std::ptrdiff_t>(used), args.end()));
}

int entry(const Args& raw_args) {
  Args args = normalizeInvocation(raw_args);
  bool from_browser = args != raw_args;
  Result<void> result = run(args);
  std::cout.flush();
  if (result) {
    return 0;
  }
  const Error& error = result.error();
  if (error.is(ErrorKind::help_requested)) {
    return 0;
  }
  if (!error.is(ErrorKind::silent)) {
    ui::PrintError(error);
  }
  if (from_browser || (!args.empty() && args[0] == "native-host")) {
    writeNativeHostError(error);
  }
  return 1;
}

Error silentError(Error cause) {
  return Error::silent(std::move(cause));
}

Result<void> emit_report(bool json, const std::function<void(JsonWriter&)>& write_json,
                         const std::function<void()>& print_human, bool good,
                         std::string_view failure, int indent) {
  if (json) {
    JsonWriter out(indent);
    write_json(out);
    ui::output() << out.str() << '\n';
    ui::output().flush();
    if (!ui::output()) {
      return fail("write standard output: failed");
    }
  } else {
    print_human();
  }
  if (!good) {
    return fail(silentError(Error(std::string(failure))));
  }
  return {};
}

InspectionFlags add_inspection_flags(FlagSet& flags) {
  return {flags.add_string(
              "browser", "",
              "browser installation to inspect (default: the one registered, else chrome)"),
          flags.add_string("extension-id", "",
                           "extension ID expected to connect (default: the Kestrova extension)")};
}

Result<void> parseFlags(FlagSet& flags, const Args& args) {
  if (std::string usage = usage_of(flags.name()); !usage.empty()) {
    flags.set_usage(std::move(usage));
  }
  auto parsed = flags.parse(args);
  if (parsed || parsed.error().is(ErrorKind::help_requested)) {
    return parsed;
  }
  return fail(silentError(parsed.error()));
}

Result<std::vector<std::string>> parse_flags_and_arguments(FlagSet& flags, const Args& args) {
  std::vector<std::string> arguments;
  Args rest = args;
  for (;;) {
    if (auto parsed = parseFlags(flags, rest); !parsed) {
      return fail(parsed.error());
    }
    if (flags.args().empty()) {
      return arguments;
    }
    // "--" ends the options: everything after it is an argument.
    if (rest.size() > flags.args().size() && rest[rest.size() - flags.args().size() - 1] == "--") {
      arguments.insert(arguments.end(), flags.args().begin(), flags.args().end());
      return arguments;
    }
    arguments.push_back(flags.args().front());
    rest.assign(flags.args().begin() + 1, flags.args().end());
  }
}

Result<std::string> parse_flags_and_one_argument(FlagSet& flags, const Args& args,
                                                 std::string_view what) {
  auto arguments = parse_flags_and_arguments(flags, args);
  if (!arguments) {
    return fail(arguments.error());
  }
  if (arguments->size() != 1) {
    return fail(flags.name() + " takes one " + std::string(what));
  }
  return arguments->front();
}

bool defaultFakeBackend() {
  return platform::platformGetEnvOrEmpty("KESTROVA_E2E_FAKE_BACKEND") == "1";
}

std::string defaultBackendMode() {
  return store::environment_backend_word();
}

BackendFlags addBackendFlags(FlagSet& flags) {
  const bool& fake =
      flags.add_bool("fake-backend", defaultFakeBackend(), "use in-process fake backend");
  const std::string& url =
      flags.add_string("backend-url", "", "existing llama-server URL for development");
  const std::string& model = flags.add_string(
      "model", "", "model channel or .gguf file (default: the one chosen with model use)");
  const std::string& backend =
      flags.add_string("backend", defaultBackendMode(), "inference backend: auto, cpu, or cuda");
  return BackendFlags{fake, url, model, backend};
}

bool option_given(const Args& args, std::string_view name) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    std::string_view word = arg;
    if (!word.starts_with("-")) {
      continue;
    }
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    if (word == name || (word.starts_with(name) && word.substr(name.size()).starts_with("="))) {
      return true;
    }
  }
  return false;
}

Result<std::optional<store::ConfiguredBackend>> configured_backend(const BackendFlags& flags,
                                                                   bool model_given) {
  if (flags.fake_backend || !flags.backend_url.empty() || model_given) {
    return std::optional<store::ConfiguredBackend>();
  }
  return store::configured_backend();
}

std::shared_ptr<translations::TranslationStore> open_translation_store(
    bool fake_backend, const std::string& backend_url, std::function<void(const Error&)> report) {
  std::string scope;
  if (fake_backend) {
    scope = "fake";
  } else if (!backend_url.empty()) {
    scope = "external";
  }
  return translations::open_configured_store(std::move(scope), std::move(report));
}

void say(const std::string& line) {
  std::cerr << "kestrova: " + line + "\n" << std::flush;
}

Result<store::TranslatorChoice> choose_usable_translator(const store::TranslatorRequest& request) {
  auto choice = store::choose_translator(request);
  if (!choice) {
    return fail(choice.error());
  }
  for (const std::string& problem : choice->problems) {
    say(problem);
  }
  if (choice->unusable) {
    return fail(choice->unusable->error);
  }
  return choice;
}

void writeNativeHostError(const Error& error) {
  (void)nativehost::append_log_entry(
      config::NativeHostLogPath(),
      platform::platformLocalTimeRFC3339(std::chrono::system_clock::now()), error.message());
}

Result<void> version(const Args&) {
  ui::output() << ui::Bold("kestrova " + std::string(HelperVersion)) << "  api " << APIVersion
               << '\n';
  return {};
}

Result<void> logs(const Args&) {
  ui::output() << config::NativeHostLogPath() << '\n';
  return {};
}

std::vector<std::pair<std::string, std::string>> command_options() {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const CommandRow& row : command_table()) {
    if (row.handler != nullptr && !row.words.starts_with("_") && !row.words.starts_with("-") &&
        row.words != "help") {
      listed.emplace_back(row.words, row.options);
    }
  }
  return listed;
}

}  // namespace kestrova::cmd
