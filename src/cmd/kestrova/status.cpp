#include "cmd/kestrova/status.hpp"

#include "cmd/kestrova/model_selection.hpp"
#include "cmd/kestrova/setup.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/backend.hpp"
#include "runtime/version.hpp"
#include "ui/console.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using namespace std::chrono_literals;

std::string browserToInspect(std::string_view option) {
  if (!trim_space(option).empty()) {
    return std::string(option);
  }
  std::vector<std::string> registered = nativehost::RegisteredBrowsers();
  return registered.empty() ? "chrome" : registered.front();
}

std::int64_t elapsedMS(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

readiness collectReadiness(const std::string& home, const std::string& browser,
                           const std::string& extensionID) {
  readiness facts;
  auto start = Clock::now();
  facts.nativeHost = nativehost::InspectInstalledForExtension(home, browser, extensionID);
  facts.nativeHostMS = elapsedMS(start);

  start = Clock::now();
  facts.runtime = inspectHostRuntime();
  facts.runtimeMS = elapsedMS(start);

  start = Clock::now();
  auto manifest = loadManifest();
  if (manifest) {
    facts.manifest = std::move(*manifest);
  } else {
    facts.manifestError = manifest.error();
  }
  facts.manifestMS = elapsedMS(start);

  // The model the native host loads: the selected channel's file in the data folder.
  if (!facts.manifestError) {
    ModelSelection selection = readModelSelection(facts.manifest);
    facts.selectionProblem = selection.problem;
    if (const model::Entry* entry = facts.manifest.Entry(selection.channel)) {
      if (auto managed = managedEntry(*entry)) {
        facts.entryFound = true;
        facts.entry = std::move(*managed);
        start = Clock::now();
        facts.model = checkManagedModel(facts.entry);
        facts.modelMS = elapsedMS(start);
        facts.modelFix = modelRepair(facts.entry);
      }
    }
  }
  return facts;
}

localRuntimeStatus inspectHostRuntime() {
  localRuntimeStatus status;
  std::optional<Error> first_failure;
  std::string failed_path;
  if (auto candidates =
          runtime::DiscoverRuntimeCandidates("auto", runtime::DiscoveryScope::browser_host)) {
    for (const runtime::RuntimeCandidate& candidate : *candidates) {
      auto probed = runtime::ProbeRuntime(Context::background(), candidate.Path);
      if (probed) {
        return {true, candidate.Backend, candidate.Path, "", ""};
      }
      if (!first_failure) {
        first_failure = probed.error();
        failed_path = candidate.Path;
      }
    }
  }
  // A runtime that only this shell can see: setup records it for the browser.
  if (auto seen = runtime::DiscoverRuntimeCandidates("auto")) {
    for (const runtime::RuntimeCandidate& candidate : *seen) {
      if (runtime::ProbeRuntime(Context::background(), candidate.Path)) {
        status.Path = candidate.Path;
        status.Reason =
            candidate.Path + " is found only through this shell's PATH or KESTROVA_LLAMA_SERVER_" +
            ascii_upper(candidate.Backend) + ", which a browser does not pass on to Kestrova";
        status.Fix = "kestrova setup";
        return status;
      }
    }
  }
  if (first_failure) {
    status.Path = failed_path;
    status.Reason = failed_path + " does not start: " + first_failure->message();
  } else {
    status.Reason = "no llama.cpp runtime is installed";
  }
  auto bundle = runtime::RuntimeBundleForBackend(runtime::PreferredBackend());
  if (bundle && runtime::VerifiedDownloadPossible(*bundle)) {
    status.Fix = "kestrova runtime download --backend " + runtime::PreferredBackend();
  } else {
    status.Fix =
        "install llama.cpp's llama-server (for example from your distribution), then run: "
        "kestrova setup";
  }
  return status;
}

std::string modelRepair(const model::Entry& entry) {
  if (!trim_space(entry.URL).empty()) {
    return "kestrova model download";
  }
  // This build has no address for the model: the file is put in place by hand.
  return "copy " + base_name(entry.Path) + " into " + ui::CompactPath(dir_name(entry.Path));
}

Result<HelperVersions> probeHelperVersion(const std::string& executable) {
  Context limited = Context::background().with_timeout(2s);
  platform::ProgramRun run = platform::RunProgram(executable, {"version"}, limited);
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
  for (char c : run.output) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    } else {
      word += c;
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  if (words.size() != 4 || words[0] != "kestrova" || words[2] != "api") {
    return fail("helper returned an unexpected version response");
  }
  return HelperVersions{words[1], words[3]};
}

helperInspection inspectInstalledHelper(const HelperProbe& probe,
                                        const nativehost::InstalledStatus& registration) {
  helperInspection inspection;
  if (!registration.Valid) {
    inspection.launcher.Path = registration.HostPath;
    return inspection;
  }
  auto start = Clock::now();
  inspection.launcher = nativehost::InspectLauncher(registration.HostPath);
  inspection.launcherMS = elapsedMS(start);
  if (inspection.launcher.Valid) {
    start = Clock::now();
    auto answer = probe(inspection.launcher.BinaryPath);
    inspection.probeMS = elapsedMS(start);
    if (answer) {
      inspection.version = answer->version;
      inspection.apiVersion = answer->apiVersion;
    } else {
      inspection.probeError = answer.error();
    }
  }
  return inspection;
}

std::pair<nativehost::LauncherStatus, installedHelperStatus> inspectHelperInstallation(
    const HelperProbe& probe, const nativehost::InstalledStatus& registration) {
  helperInspection inspection = inspectInstalledHelper(probe, registration);
  installedHelperStatus helper;
  if (!registration.Valid) {
    helper.Reason = "Chrome integration is not installed";
  } else if (!inspection.launcher.Valid) {
    helper.Reason = inspection.launcher.Reason;
  } else if (inspection.probeError) {
    helper.Path = inspection.launcher.BinaryPath;
    helper.Reason = inspection.probeError->message();
  } else {
    helper.Path = inspection.launcher.BinaryPath;
    helper.Version = inspection.version;
    helper.APIVersion = inspection.apiVersion;
    if (inspection.version != runtime::HelperVersion) {
      helper.Reason = "helper " + inspection.version + " is installed; " +
                      std::string(runtime::HelperVersion) + " is required";
    } else if (inspection.apiVersion != runtime::APIVersion) {
      helper.Reason = "helper API " + inspection.apiVersion + " is incompatible with API " +
                      std::string(runtime::APIVersion);
    } else {
      helper.Ready = true;
    }
  }
  return {inspection.launcher, helper};
}

std::string localStatusFix(const localStatus& status) {
  if (!status.NativeHost.Valid || !status.Launcher.Valid) {
    return "kestrova install --browser " + status.NativeHost.Browser;
  }
  if (!status.InstalledHelper.Ready) {
    return "reinstall Kestrova, then run: kestrova install";
  }
  if (!status.Runtime.Found) {
    return status.Runtime.Fix.empty() ? "kestrova setup" : status.Runtime.Fix;
  }
  if (!modelStateReady(status.Model.State)) {
    return status.ModelFix.empty() ? "kestrova model download" : status.ModelFix;
  }
  return "";
}

localStatus assembleLocalStatus(const nativehost::LauncherStatus& launcher,
                                const nativehost::InstalledStatus& registration,
                                const installedHelperStatus& helper,
                                const localRuntimeStatus& runtime, const model::Status& model,
                                const std::string& modelFix) {
  localStatus status;
  status.ModelFix = modelFix;
  status.APIVersion = std::string(runtime::APIVersion);
  status.HelperVersion = helper.Version;
  status.ExpectedHelperVersion = std::string(runtime::HelperVersion);
  status.NativeHost = registration;
  status.Launcher = launcher;
  status.InstalledHelper = helper;
  status.Runtime = runtime;
  status.Model = model;
  status.Ready = registration.Valid && launcher.Valid && helper.Ready && runtime.Found &&
                 modelStateReady(model.State);
  status.Command = localStatusFix(status);
  return status;
}

localStatus collectLocalStatus(const std::string& home, const std::string& browser,
                               const std::string& extensionID, const HelperProbe& probe) {
  readiness facts = collectReadiness(home, browser, extensionID);
  auto [launcher, helper] = inspectHelperInstallation(probe, facts.nativeHost);
  localStatus status = assembleLocalStatus(launcher, facts.nativeHost, helper, facts.runtime,
                                           facts.model, facts.modelFix);
  status.SelectionProblem = facts.selectionProblem;
  return status;
}

namespace {

std::string passed(std::string_view text) {
  return ui::OK("\u2713 " + std::string(text));
}
std::string failed(std::string_view text) {
  return ui::Fail("\u2717 " + std::string(text));
}

void writeLine(const JsonWriter& out) {
  ui::output() << out.str() << '\n';
  ui::output().flush();
}

}  // namespace

void printLocalStatusHuman(const localStatus& status) {
  ui::output() << ui::Bold("Kestrova") << "  "
               << (status.Ready ? passed("Ready") : failed("Needs attention")) << "\n\n";
  const std::string browser = displayBrowserName(status.NativeHost.Browser);
  if (status.NativeHost.Valid && status.Launcher.Valid) {
    ui::PrintRow(browser, passed("integration ready"));
    ui::PrintHint(ui::CompactPath(status.NativeHost.ManifestPath));
  } else {
    ui::PrintRow(browser, failed("integration unavailable"));
    ui::PrintHint(status.NativeHost.Valid && !status.Launcher.Reason.empty()
                      ? status.Launcher.Reason
                      : status.NativeHost.Reason);
  }
  if (status.InstalledHelper.Ready) {
    ui::PrintRow("Helper", passed("v" + status.InstalledHelper.Version + " \u00b7 API " +
                                  status.InstalledHelper.APIVersion));
    ui::PrintHint(ui::CompactPath(status.InstalledHelper.Path));
  } else {
    ui::PrintRow("Helper", failed("unavailable"));
    ui::PrintHint(status.InstalledHelper.Reason);
  }
  if (status.Runtime.Found) {
    ui::PrintRow("Runtime", passed("llama.cpp " + status.Runtime.Backend + " available"));
    ui::PrintHint(ui::CompactPath(status.Runtime.Path));
  } else {
    ui::PrintRow("Runtime", failed("llama.cpp unavailable"));
    if (!status.Runtime.Reason.empty()) {
      ui::PrintHint(ui::CompactPath(status.Runtime.Reason));
    }
  }
  bool model_ready = modelStateReady(status.Model.State);
  ui::PrintRow("Model",
               status.Model.ID + "  " + ui::Dim(status.Model.Version) + "  " +
                   (model_ready ? passed(status.Model.State) : failed(status.Model.State)));
  if (!status.Model.Reason.empty() && status.Model.State != "verified") {
    ui::PrintHint(status.Model.Reason);
  }
  if (!status.SelectionProblem.empty()) {
    ui::PrintHint(status.SelectionProblem);
  }
  ui::PrintBlank();
  if (!status.Command.empty()) {
    ui::output() << ui::Bold("Fix:") << '\n' << "  " << status.Command << '\n';
  } else {
    ui::output() << ui::Dim("The model starts automatically when Chrome requests a translation.")
                 << '\n';
  }
}

void printStatusHuman(const std::string& url, const runtime::HealthRecord& health) {
  ui::output() << ui::Bold("Kestrova Service") << "  "
               << (health.OK ? passed("Ready") : failed("Needs attention")) << "\n\n";
  if (health.OK) {
    ui::PrintRow("Helper", passed("running") + "  " + ui::Dim(url));
  } else {
    ui::PrintRow("Helper", failed("unavailable"));
    if (!health.LastError.empty()) {
      ui::PrintHint(health.LastError);
    }
  }
  ui::PrintRow("API", "v" + health.APIVersion + "  \u00b7  helper " + health.HelperVersion);
  ui::PrintRow("Backend", health.Backend.Kind + "  " +
                              (health.Backend.Ready ? passed("ready") : failed("not ready")));
  ui::PrintRow("Model", health.Model.ID + "  " + ui::Dim(health.Model.Version) + "  " +
                            (modelStateReady(health.Model.Status) ? passed(health.Model.Status)
                                                                  : failed(health.Model.Status)));
  ui::PrintRow("Profile", health.Profile);
  if (!health.OK) {
    ui::PrintBlank();
    ui::output() << ui::Bold("Next:") << '\n' << "  kestrova doctor\n";
  }
}

namespace {

// Prints the JSON error record of the --url mode; the error comes back as reported.
Error writeStatusJSONError(const std::string& code, const std::string& message,
                           const std::string& detail, const std::string& command) {
  JsonWriter out;
  out.begin_object().field("ok", false).key("error").begin_object();
  out.field("code", code).field("message", message);
  if (!detail.empty()) {
    out.field("detail", detail);
  }
  if (!command.empty()) {
    out.field("command", command);
  }
  out.end_object().end_object();
  writeLine(out);
  return silentError(Error(message));
}

}  // namespace

Result<void> statusHTTP(const std::string& url, bool json) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  HttpClient client(HttpClientOptions{.timeout = 2s});
  auto response = client.send(Context::background(), {"GET", base + "/health", {}, ""});
  if (!response) {
    const std::string detail = response.error().message();
    if (json) {
      return fail(writeStatusJSONError("helper_unreachable", "Helper is not reachable", detail,
                                       "kestrova doctor"));
    }
    ui::output() << ui::Bold("Kestrova Service") << "  " << failed("Needs attention") << "\n\n";
    ui::PrintRow("Helper", failed("unreachable"));
    ui::PrintHint(detail);
    ui::PrintBlank();
    ui::output() << ui::Bold("Next:") << '\n' << "  kestrova doctor\n";
    return fail(silentError(Error::wrap("helper not reachable", response.error())));
  }
  if (response->status != 200) {
    const std::string detail = strformat("helper returned HTTP %d", response->status);
    if (json) {
      return fail(writeStatusJSONError("helper_http_error", "Helper returned an error", detail,
                                       "kestrova doctor"));
    }
    ui::PrintRow("Helper", failed("not ready"));
    ui::PrintHint(detail);
    return fail(silentError(Error(detail)));
  }
  auto health = runtime::DecodeHealth(response->body);
  if (!health) {
    // A parser's own words mean nothing to a user; what is wrong with the answer does.
    const std::string detail = parse_json(response->body)
                                   ? health.error().message()
                                   : base + "/health did not answer with JSON";
    if (json) {
      return fail(writeStatusJSONError("invalid_helper_response",
                                       "Helper returned an invalid response", detail,
                                       "kestrova doctor"));
    }
    ui::output() << ui::Bold("Kestrova Service") << "  " << failed("Needs attention") << "\n\n";
    ui::PrintRow("Helper", failed("invalid response"));
    ui::PrintHint(detail);
    ui::PrintBlank();
    ui::output() << ui::Bold("Next:") << '\n' << "  kestrova doctor\n";
    return fail(silentError(Error("helper returned an invalid response: " + detail)));
  }
  if (json) {
    JsonWriter out;
    runtime::WriteJson(out, *health);
    writeLine(out);
  } else {
    printStatusHuman(url, *health);
  }
  if (!health->OK) {
    return fail(silentError(Error("helper is not ready")));
  }
  return {};
}

void WriteJson(JsonWriter& out, const localStatus& status) {
  out.begin_object().field("ready", status.Ready);
  if (!status.Command.empty()) {
    out.field("command", status.Command);
  }
  out.field("apiVersion", status.APIVersion)
      .field("helperVersion", status.HelperVersion)
      .field("expectedHelperVersion", status.ExpectedHelperVersion)
      .key("nativeHost");
  nativehost::WriteJson(out, status.NativeHost);
  out.key("launcher");
  nativehost::WriteJson(out, status.Launcher);
  out.key("installedHelper").begin_object().field("ready", status.InstalledHelper.Ready);
  for (auto [key, value] :
       {std::pair<const char*, const std::string*>{"path", &status.InstalledHelper.Path},
        {"version", &status.InstalledHelper.Version},
        {"apiVersion", &status.InstalledHelper.APIVersion},
        {"reason", &status.InstalledHelper.Reason}}) {
    if (!value->empty()) {
      out.field(key, *value);
    }
  }
  out.end_object();
  out.key("runtime").begin_object().field("found", status.Runtime.Found);
  if (!status.Runtime.Backend.empty()) {
    out.field("backend", status.Runtime.Backend);
  }
  if (!status.Runtime.Path.empty()) {
    out.field("path", status.Runtime.Path);
  }
  if (!status.Runtime.Reason.empty()) {
    out.field("reason", status.Runtime.Reason);
  }
  out.end_object().key("model");
  model::WriteJson(out, status.Model);
  if (!status.SelectionProblem.empty()) {
    out.field("selectionProblem", status.SelectionProblem);
  }
  out.end_object();
}

Result<void> statusCommand(const Args& args) {
  FlagSet flags("status");
  const std::string& url =
      flags.add_string("url", "", "advanced: inspect an explicitly started HTTP helper URL");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  const std::string& browser = flags.add_string(
      "browser", "", "browser installation to inspect (default: the one registered, else chrome)");
  const std::string& extension_id = flags.add_string(
      "extension-id", "", "extension ID expected to connect (default: the Kestrova extension)");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  if (!trim_space(url).empty()) {
    return statusHTTP(url, json);
  }
  localStatus status = collectLocalStatus(platform::platformHomeDir(), browserToInspect(browser),
                                          extension_id, probeHelperVersion);
  if (json) {
    JsonWriter out;
    WriteJson(out, status);
    writeLine(out);
  } else {
    printLocalStatusHuman(status);
  }
  if (!status.Ready) {
    return fail(silentError(Error("Kestrova is not ready")));
  }
  return {};
}

}  // namespace kestrova::cmd
