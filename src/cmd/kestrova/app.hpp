// The command program: entry, the command table (usage, help, dispatch and shell
// completion are made from it, in app.cpp), and the conventions every command shares
// (option parsing, already-reported errors, the backend options).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend_setting.hpp"
#include "store/translator_choice.hpp"
#include "translations/translation_store.hpp"
#include "util/error.hpp"
#include "util/flags.hpp"
#include "util/json.hpp"

namespace kestrova::cmd {

using Args = std::vector<std::string>;
// A command's handler, given the arguments after its words.
using Handler = Result<void> (*)(const Args&);

// The whole program: runs the command named by the arguments (without the program
// name), prints a failure once, logs a native host failure, and returns the exit
// status (0 or 1).
int entry(const Args& args);

// The arguments with a browser's start of the native host turned into "native-host".
Args normalizeInvocation(const Args& args);
// Dispatches on the first argument (and the second, for a subcommand); returns the
// command's error.
Result<void> run(const Args& args);
// Every command of the table with the option names it lists for completion (words,
// space-separated options), for the check that they are the ones it takes.
std::vector<std::pair<std::string, std::string>> command_options();

void printUsageTo(std::ostream& out);
void printUsage();

// An error that has already been shown to the user.
Error silentError(Error cause);

// The end of a command that reports: its JSON (one line, or indented by `indent`) or
// its human form on the console, then success, or `failure` as an already-reported
// error when the report is not a good one (a failed write of the JSON fails too).
Result<void> emit_report(bool json, const std::function<void(JsonWriter&)>& write_json,
                         const std::function<void()>& print_human, bool good,
                         std::string_view failure, int indent = 0);

// Parses a command's options: a help request comes back unchanged, any other parse
// error (already printed by the parser) as a silentError.
Result<void> parseFlags(FlagSet& flags, const Args& args);
// The same for a command that also takes arguments, which may come before, between or
// after its options ("model add FILE --name N"); returns the arguments.
Result<std::vector<std::string>> parse_flags_and_arguments(FlagSet& flags, const Args& args);
// ... for a command that takes exactly one argument, described by `what` in the error.
Result<std::string> parse_flags_and_one_argument(FlagSet& flags, const Args& args,
                                                 std::string_view what);

// The --browser and --extension-id options of the commands that inspect a browser's
// integration (status, doctor); empty when not given.
struct InspectionFlags {
  const std::string& browser;
  const std::string& extension_id;
};
InspectionFlags add_inspection_flags(FlagSet& flags);

// The four backend options shared by `serve` and `native-host`.
struct BackendFlags {
  const bool& fake_backend;
  const std::string& backend_url;
  const std::string& model;
  const std::string& backend;
};
BackendFlags addBackendFlags(FlagSet& flags);
bool defaultFakeBackend();
// Whether the arguments set the option ("--name", "-name", "--name=...").
bool option_given(const Args& args, std::string_view name);
// The inference server saved by `backend set`, which a front door uses unless its
// options choose another backend (--fake-backend, --backend-url, or a model file when
// `model_given`); nullopt when none is saved or another is chosen. An error when the
// setting is damaged or its key's variable is not set.
Result<std::optional<store::ConfiguredBackend>> configured_backend(const BackendFlags& flags,
                                                                   bool model_given);
std::string defaultBackendMode();

// The translation store on disk as the settings say, or null (turned off, or it cannot
// be used: told to `report`). The fake backend's answers, and those of the servers
// named with --backend-url (a development option), are kept apart from a model's.
std::shared_ptr<translations::TranslationStore> open_translation_store(
    bool fake_backend, const std::string& backend_url, std::function<void(const Error&)> report);

// Says a line on standard error, after "kestrova: ".
void say(const std::string& line);

// What a console front door translates with, chosen as every front door chooses it
// (store::choose_translator); its problems are said, and a choice that cannot be used
// (a missing model or runtime, a damaged backend setting) is the error.
Result<store::TranslatorChoice> choose_usable_translator(const store::TranslatorRequest& request);

// Appends "<local time> <message>" to the native host log; never fails.
void writeNativeHostError(const Error& error);

// Command handlers (arguments after the command word).
Result<void> version(const Args& args);
Result<void> logs(const Args& args);
Result<void> setupCommand(const Args& args);
Result<void> installCommand(const Args& args);
Result<void> uninstallCommand(const Args& args);
Result<void> runtimeDownload(const Args& args);
Result<void> runtimeStatus(const Args& args);
Result<void> modelDownload(const Args& args);
Result<void> modelStatus(const Args& args);
Result<void> model_add(const Args& args);
Result<void> model_recommended(const Args& args);
Result<void> model_list(const Args& args);
Result<void> model_use(const Args& args);
Result<void> model_remove(const Args& args);
Result<void> backend_set(const Args& args);
Result<void> backend_show(const Args& args);
Result<void> backend_clear(const Args& args);
Result<void> translateCommand(const Args& args);
Result<void> cache_show(const Args& args);
Result<void> cache_clear(const Args& args);
Result<void> cache_limit(const Args& args);
Result<void> statusCommand(const Args& args);
Result<void> doctorCommand(const Args& args);
Result<void> benchmarkCommand(const Args& args);
Result<void> serve(const Args& args);
Result<void> nativeHost(const Args& args);

}  // namespace kestrova::cmd
