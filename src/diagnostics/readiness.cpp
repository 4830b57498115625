/*
 * Finds out whether translation can work on this machine and which one command would repair it.
 * collectReadiness gathers the facts about the browser registration, runtime, configured backend
 * and model, timing each step and storing failures as data instead of stopping. collectLocalStatus
 * adds the launcher and helper through inspectHelperInstallation and has assembleLocalStatus turn
 * everything into one verdict, which write_json prints. The checks judge by what a browser would
 * see, not by what the current shell sees, since a runtime or key known only to the shell is of no
 * use to the helper a browser starts.
 */
#include "diagnostics/readiness.hpp"

#include "config/version.hpp"
#include "model/recommended.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/backend.hpp"
#include "runtime/remote.hpp"
#include "store/backend_setting.hpp"
#include "store/model_files.hpp"
#include "store/user_models.hpp"
#include "ui/console.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::diagnostics {

using namespace std::chrono_literals;

// A given option is returned as typed, without trimming. A blank one means the first registered
// browser, or "chrome" when none is registered.
std::string browser_to_inspect(std::string_view option) {
  if (!trim_space(option).empty()) {
    return std::string(option);
  }
  std::vector<std::string> registered = nativehost::registered_browsers();
  return registered.empty() ? "chrome" : registered.front();
}

// Whole milliseconds, cut and not rounded: 1.9 ms counts as 1.
std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// No step returns early, so one broken part does not hide the state of the others. Only the model
// check depends on an earlier step, the catalog.
Readiness collectReadiness(const std::string& home, const std::string& browser,
                           const std::string& extension_id) {
  Readiness facts;
  // The same variable is set again before each step, so each time covers that step alone.
  auto start = Clock::now();
  facts.nativeHost = nativehost::InspectInstalledForExtension(home, browser, extension_id);
  facts.native_host_ms = elapsed_ms(start);

  start = Clock::now();
  facts.runtime = inspect_host_runtime();
  facts.runtime_ms = elapsed_ms(start);

  start = Clock::now();
  facts.backend = inspect_configured_backend();
  facts.backend_ms = elapsed_ms(start);

  start = Clock::now();
  // The built-in catalog and the user's models, read once.
  auto catalog = store::load_catalog();
  if (catalog) {
    facts.manifest = std::move(catalog->manifest);
    facts.user_catalog_problem = std::move(catalog->user_problem);
  } else {
    facts.manifest_error = catalog.error();
  }
  facts.manifest_ms = elapsed_ms(start);

  // The model the native host loads: the selected channel's file in the data folder.
  if (!facts.manifest_error) {
    store::ModelSelection selection = store::read_model_selection(facts.manifest);
    facts.selection_problem = selection.problem;
    // entry_found stays false both when the catalog lacks the selected channel and when
    // managed_entry fails. Readers must test it before using entry, model or model_fix.
    if (const model::Entry* entry = facts.manifest.Entry(selection.channel)) {
      if (auto managed = store::managed_entry(*entry)) {
        facts.entry_found = true;
        facts.entry = std::move(*managed);
        start = Clock::now();
        facts.model = store::checkManagedModel(facts.entry);
        facts.model_ms = elapsed_ms(start);
        // Filled in even when the model is usable. Those who show it check the model's state
        // first.
        facts.model_fix = model_repair(facts.entry);
      }
    }
  }
  return facts;
}

// Gives three outcomes: no backend set (configured false), set but not usable (Reason says why,
// and fix is filled where a specific remedy is known), and set and answering (reachable true).
ConfiguredBackendStatus inspect_configured_backend() {
  ConfiguredBackendStatus status;
  auto setting = store::read_backend_setting();
  if (!setting) {
    // A setting that cannot be read still counts as configured. Otherwise the verdict would fall
    // back to the local runtime and could say ready while the setting is broken.
    status.configured = true;
    status.Reason = setting.error().message();
    return status;
  }
  if (!*setting) {
    return status;
  }
  status.configured = true;
  status.URL = (*setting)->URL;
  status.api = (*setting)->api;
  status.Model = (*setting)->Model;
  // The browser's helper reads the key from the environment the browser gives it, which
  // is not this shell's: a variable set only here is missing there.
  if (const std::string& variable = (*setting)->api_key_env;
      !variable.empty() &&
      !platform::platformBrowserEnvironmentHas(variable, platform::platformHomeDir())) {
    // Must be settled before the probe below. That probe runs with this shell's environment, so it
    // could succeed with a key the browser's helper does not have.
    status.Reason = "the API key's variable " + variable +
                    " is not set where a browser started from the desktop takes its "
                    "environment from, so the browser's helper has no key";
    status.fix = platform::platformBrowserEnvironmentHint(variable);
    return status;
  }
  auto configured = store::configured_backend();
  if (!configured) {
    status.Reason = configured.error().message();
    return status;
  }
  // The limit keeps a server that does not answer from holding up the status for more than about
  // two seconds.
  auto probe = runtime::probe_remote_backend(Context::background().with_timeout(2s),
                                             (*configured)->backend, (*configured)->key_variable);
  if (!probe) {
    status.Reason = probe.error().message();
    return status;
  }
  status.reachable = true;
  return status;
}

// Searches twice. The first pass looks only where a browser's helper would look, and the first
// candidate that starts wins. The second looks from this shell, and a hit there is still not
// found, but it gives a more useful reason and remedy.
LocalRuntimeStatus inspect_host_runtime() {
  LocalRuntimeStatus status;
  std::optional<Error> first_failure;
  std::string failed_path;
  if (auto candidates = runtime::DiscoverRuntimeCandidates(runtime::BackendMode::automatic,
                                                           runtime::DiscoveryScope::browser_host)) {
    for (const runtime::RuntimeCandidate& candidate : *candidates) {
      // Being discovered is not enough: a candidate must also pass the probe, so a broken runtime
      // does not hide a working one later in the list.
      auto probed = runtime::probe_runtime(Context::background(), candidate.Path);
      if (probed) {
        return {true, std::string(runtime::to_string(candidate.Backend)), candidate.Path, "", ""};
      }
      // Only the first failure is kept, together with its path, so the message speaks of the
      // candidate that discovery put first.
      if (!first_failure) {
        first_failure = probed.error();
        failed_path = candidate.Path;
      }
    }
  }
  // A runtime that only this shell can see: setup records it for the browser.
  if (auto seen = runtime::DiscoverRuntimeCandidates(runtime::BackendMode::automatic)) {
    for (const runtime::RuntimeCandidate& candidate : *seen) {
      if (runtime::probe_runtime(Context::background(), candidate.Path)) {
        // Found stays false although Path is set, so Path alone must not be read as success. For a
        // backend written "cpu" the variable named is KESTROVA_LLAMA_SERVER_CPU.
        status.Path = candidate.Path;
        status.Reason = candidate.Path +
                        " is found only through this shell's PATH or KESTROVA_LLAMA_SERVER_" +
                        ascii_upper(runtime::to_string(candidate.Backend)) +
                        ", which a browser does not pass on to Kestrova";
        status.fix = "kestrova setup";
        return status;
      }
    }
  }
  // Reached only when neither pass found a runtime that starts. One that exists but fails is a
  // different message from none at all.
  if (first_failure) {
    status.Path = failed_path;
    status.Reason = failed_path + " does not start: " + first_failure->message();
  } else {
    status.Reason = "no llama.cpp runtime is installed";
  }
  // A bundle without digests in this build is completed from the release's metadata
  // when it is downloaded.
  auto bundle = runtime::RuntimeBundleForBackend(runtime::PreferredBackend());
  if (bundle) {
    status.fix = "kestrova runtime download --backend " +
                 std::string(runtime::to_string(runtime::PreferredBackend()));
  } else {
    status.fix =
        "install llama.cpp's llama-server (for example from your distribution), then run: "
        "kestrova setup";
  }
  return status;
}

// Returns a command to show to the user; nothing is run here. For a user channel "mine" added from
// /m/a.gguf it is "kestrova model remove mine && kestrova model add /m/a.gguf".
std::string model_repair(const model::Entry& entry) {
  if (store::is_user_channel(entry.Channel)) {
    // A model of the user's: added again from where it came from.
    const std::string source = entry.source.empty() ? entry.Path : entry.source;
    return "kestrova model remove " + entry.Channel + " && kestrova model add " + source;
  }
  if (!trim_space(entry.URL).empty()) {
    return "kestrova model download --channel " + entry.Channel;
  }
  // This build has no address for the catalog's model: a model that exists is added.
  return first_model_command();
}

// Names the first recommended model, or shows the FILE.gguf form when the list fails to load or is
// empty. It never returns an empty string, which localStatusFix relies on.
std::string first_model_command() {
  auto recommended = model::recommended_models();
  if (!recommended || recommended->empty()) {
    return "kestrova model add FILE.gguf";
  }
  return "kestrova model add " + recommended->front().name;
}

// Runs the program with "version" and accepts only an answer of four words: "kestrova X api 1"
// gives version X and API version 1.
kestrova::Result<HelperVersions> probeHelperVersion(const std::string& executable) {
  Context limited = Context::background().with_timeout(2s);
  platform::ProgramRun run = platform::run_program(executable, {"version"}, limited);
  // Read before cancel, so that what is seen is the deadline and not the cancellation made here.
  // It only matters when the run failed; an answer that did arrive is still used.
  bool timed_out = limited.err() && limited.err()->is(ErrorKind::deadline_exceeded);
  limited.cancel();
  if (!run.exit) {
    if (timed_out) {
      return fail("helper version check timed out");
    }
    return fail(Error::wrap("helper version check failed", run.exit.error()));
  }
  std::vector<std::string> words;
  std::string word;
  // Splits at white space. A word is added only when it is not empty, so repeated blanks and the
  // final newline create no extra words.
  for (char c : run.output) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) {
        words.push_back(std::move(word));
        // After a move the string's content is unspecified, so it has to be cleared before the
        // next word is collected.
        word.clear();
      }
    } else {
      word += c;
    }
  }
  // Output that does not end in white space leaves its last word uncollected by the loop.
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  if (words.size() != 4 || words[0] != "kestrova" || words[2] != "api") {
    return fail("helper returned an unexpected version response");
  }
  return HelperVersions{words[1], words[3]};
}

// Each step needs the one before it: a valid registration names the launcher, and a valid launcher
// names the program to probe. The first fault ends the chain and leaves later fields at their
// defaults. The probe must not be empty, as calling an empty std::function throws.
HelperInspection inspectInstalledHelper(const HelperProbe& probe,
                                        const nativehost::InstalledStatus& registration) {
  HelperInspection inspection;
  if (!registration.Valid) {
    inspection.launcher.Path = registration.HostPath;
    return inspection;
  }
  auto start = Clock::now();
  inspection.launcher = nativehost::InspectLauncher(registration.HostPath);
  inspection.launcher_ms = elapsed_ms(start);
  if (inspection.launcher.Valid) {
    start = Clock::now();
    auto answer = probe(inspection.launcher.BinaryPath);
    inspection.probe_ms = elapsed_ms(start);
    if (answer) {
      inspection.version = answer->version;
      inspection.apiVersion = answer->apiVersion;
    } else {
      inspection.probe_error = answer.error();
    }
  }
  return inspection;
}

// Translates the inspection into the form the status shows. The order of the branches follows the
// chain of steps, so the reason given is the earliest fault.
std::pair<nativehost::LauncherStatus, InstalledHelperStatus> inspectHelperInstallation(
    const HelperProbe& probe, const nativehost::InstalledStatus& registration) {
  HelperInspection inspection = inspectInstalledHelper(probe, registration);
  InstalledHelperStatus helper;
  if (!registration.Valid) {
    helper.Reason = "Chrome integration is not installed";
  } else if (!inspection.launcher.Valid) {
    helper.Reason = inspection.launcher.Reason;
  } else if (inspection.probe_error) {
    helper.Path = inspection.launcher.BinaryPath;
    helper.Reason = inspection.probe_error->message();
  } else {
    helper.Path = inspection.launcher.BinaryPath;
    helper.Version = inspection.version;
    helper.APIVersion = inspection.apiVersion;
    // The program version is compared before the API version, so a helper that differs in both is
    // reported by its version. Path and both versions stay filled in, while Ready remains false.
    if (inspection.version != HelperVersion) {
      helper.Reason = "helper " + inspection.version + " is installed; " +
                      std::string(HelperVersion) + " is required";
    } else if (inspection.apiVersion != APIVersion) {
      helper.Reason = "helper API " + inspection.apiVersion + " is incompatible with API " +
                      std::string(APIVersion);
    } else {
      helper.Ready = true;
    }
  }
  return {inspection.launcher, helper};
}

// Returns the remedy for the first fault only, in the order in which the parts depend on each
// other. With both a broken launcher and a missing model, the install command comes first and the
// model's turn comes on the next run.
std::string localStatusFix(const LocalStatus& status) {
  if (!status.NativeHost.Valid || !status.Launcher.Valid) {
    return "kestrova install --browser " + status.NativeHost.Browser;
  }
  if (!status.InstalledHelper.Ready) {
    return "reinstall Kestrova, then run: kestrova install";
  }
  // Both branches return, so a configured backend keeps the local runtime and model from being
  // considered at all.
  if (status.Backend.configured) {
    if (status.Backend.reachable) {
      return "";
    }
    return status.Backend.fix.empty() ? "start the server or run: kestrova backend clear"
                                      : status.Backend.fix;
  }
  if (!status.Runtime.Found) {
    return status.Runtime.fix.empty() ? "kestrova setup" : status.Runtime.fix;
  }
  if (!model::usable(status.Model.State)) {
    return status.model_fix.empty() ? first_model_command() : status.model_fix;
  }
  return "";
}

LocalStatus assembleLocalStatus(const nativehost::LauncherStatus& launcher,
                                const nativehost::InstalledStatus& registration,
                                const InstalledHelperStatus& helper,
                                const LocalRuntimeStatus& runtime, const model::Status& model,
                                const std::string& model_fix,
                                const ConfiguredBackendStatus& backend) {
  LocalStatus status;
  status.Backend = backend;
  status.model_fix = model_fix;
  status.APIVersion = std::string(APIVersion);
  status.HelperVersion = helper.Version;
  status.ExpectedHelperVersion = std::string(HelperVersion);
  status.NativeHost = registration;
  status.Launcher = launcher;
  status.InstalledHelper = helper;
  status.Runtime = runtime;
  status.Model = model;
  // A configured server stands in for the runtime and the model.
  const bool translator_ready =
      backend.configured ? backend.reachable : runtime.Found && model::usable(model.State);
  // Must agree with localStatusFix: the same conditions decide both, so Command is empty exactly
  // when Ready is true. A condition added to one has to be added to the other.
  status.Ready = registration.Valid && launcher.Valid && helper.Ready && translator_ready;
  // Comes after the assignments above because localStatusFix reads them from the status, the
  // backend and model_fix included.
  status.Command = localStatusFix(status);
  return status;
}

LocalStatus collectLocalStatus(const std::string& home, const std::string& browser,
                               const std::string& extension_id, const HelperProbe& probe) {
  Readiness facts = collectReadiness(home, browser, extension_id);
  auto [launcher, helper] = inspectHelperInstallation(probe, facts.nativeHost);
  LocalStatus status = assembleLocalStatus(launcher, facts.nativeHost, helper, facts.runtime,
                                           facts.model, facts.model_fix, facts.backend);
  // Added after the verdict on purpose of order only: these two problems are shown to the user but
  // do not change Ready or Command.
  status.selection_problem = facts.selection_problem;
  status.user_catalog_problem = facts.user_catalog_problem;
  return status;
}

void write_json(JsonWriter& out, const LocalStatus& status) {
  out.begin_object().field("ready", status.Ready);
  // Left out when there is nothing to repair, unlike helperVersion below, which is written even
  // when it is empty.
  out.field_unless_empty("command", status.Command);
  out.field("apiVersion", status.APIVersion)
      .field("helperVersion", status.HelperVersion)
      .field("expectedHelperVersion", status.ExpectedHelperVersion)
      .key("nativeHost");
  nativehost::write_json(out, status.NativeHost);
  out.key("launcher");
  nativehost::write_json(out, status.Launcher);
  out.key("installedHelper").begin_object().field("ready", status.InstalledHelper.Ready);
  // Pairs of key and pointer let the four optional texts share one rule, left out when empty,
  // without copying the strings.
  for (auto [key, value] :
       {std::pair<const char*, const std::string*>{"path", &status.InstalledHelper.Path},
        {"version", &status.InstalledHelper.Version},
        {"apiVersion", &status.InstalledHelper.APIVersion},
        {"reason", &status.InstalledHelper.Reason}}) {
    out.field_unless_empty(key, *value);
  }
  out.end_object();
  out.key("runtime").begin_object().field("found", status.Runtime.Found);
  out.field_unless_empty("backend", status.Runtime.Backend);
  out.field_unless_empty("path", status.Runtime.Path);
  // The runtime's own fix is not written here; it reaches the reader through "command" when it is
  // the first thing to repair.
  out.field_unless_empty("reason", status.Runtime.Reason);
  out.end_object().key("model");
  model::write_json(out, status.Model);
  out.field_unless_empty("selectionProblem", status.selection_problem);
  out.field_unless_empty("userCatalogProblem", status.user_catalog_problem);
  // The key is absent without a configured backend, so its presence tells a reader that the
  // runtime and model sections do not decide readiness.
  if (status.Backend.configured) {
    out.key("backend");
    write_json(out, status.Backend);
  }
  out.end_object();
}

// The address, API and model are written even when empty, as happens after a setting that could
// not be read. Only the reason is optional.
void write_json(JsonWriter& out, const ConfiguredBackendStatus& backend) {
  out.begin_object()
      .field("reachable", backend.reachable)
      .field("url", backend.URL)
      .field("api", backend.api)
      .field("model", backend.Model);
  out.field_unless_empty("reason", backend.Reason);
  out.end_object();
}

}  // namespace kestrova::diagnostics
