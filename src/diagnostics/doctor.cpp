/*
 * Turns the facts gathered in Readiness into a list of checks, each with a status, a detail and,
 * where one is known, a command that repairs it. buildDoctorReport adds the basic checks in
 * display order and leaves the launcher and helper to addLauncherDiagnostics. addDeepDiagnostic
 * then adds one last entry to the same report, either a skip or the outcome of a real translation.
 * A configured backend changes the verdicts throughout: it takes the place of the local runtime
 * and model file, whose absence then no longer counts as a failure. Inside this namespace a plain
 * Result is one check, while kestrova::Result is the value-or-error type.
 */
#include "diagnostics/doctor.hpp"

#include "config/paths.hpp"
#include "config/version.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/assembly.hpp"
#include "runtime/remote.hpp"
#include "store/backend_setting.hpp"
#include "store/model_files.hpp"
#include "store/translator_choice.hpp"
#include "store/user_models.hpp"
#include "ui/console.hpp"
#include "util/duration.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::diagnostics {

// Starts from a pass whose detail is the bare path. Each problem changes the status and appends
// its explanation, so the path stays visible in every outcome.
Result inspectDirectory(const std::string& id, const std::string& category,
                        const std::string& label, const std::string& path,
                        const std::string& remediation) {
  auto start = Clock::now();
  Result result{id, category, CheckStatus::pass, label, path, "", 0};
  auto info = platform::stat_path(path);
  if (!info) {
    result.Status = CheckStatus::fail;
    result.Detail += " \u00b7 " + info.error().message();
  } else if (info->kind == platform::FileKind::directory) {
    // a folder: passes
  } else if (info->kind == platform::FileKind::missing) {
    // Only a warning, because folders are created by whatever first writes to them.
    result.Status = CheckStatus::warn;
    result.Detail += " \u00b7 not created yet";
  } else {
    result.Status = CheckStatus::fail;
    result.Detail += " \u00b7 path is not a directory";
  }
  if (result.Status != CheckStatus::pass) {
    // Warnings carry the remedy as well as failures. It may be empty when the caller has nothing
    // to suggest.
    result.Remediation = remediation;
  }
  result.DurationMS = elapsed_ms(start);
  return result;
}

// Adds exactly two entries on every path, native_launcher and then installed_helper, so the report
// keeps its shape however early the chain breaks.
void addLauncherDiagnostics(Report& report, const HelperProbe& probe,
                            const nativehost::InstalledStatus& registration) {
  const std::string install = "kestrova install --browser " + report.Browser;
  if (!registration.Valid) {
    // Both are skips and not failures: the cause is already reported by the native_manifest check,
    // and one fault should not count three times.
    report.Add({"native_launcher", "Installation", CheckStatus::skip, "Launcher",
                registration.Installed ? "the native manifest is invalid" : "not installed yet", "",
                0});
    report.Add({"installed_helper", "Installation", CheckStatus::skip, "Installed helper",
                "native launcher is unavailable", "", 0});
    return;
  }
  HelperInspection inspection = inspectInstalledHelper(probe, registration);
  if (inspection.launcher.Valid) {
    report.Add({"native_launcher", "Installation", CheckStatus::pass, "Launcher",
                inspection.launcher.BinaryPath, "", inspection.launcher_ms});
  } else {
    // Running the install command again is the remedy for a broken launcher. A helper that does
    // not answer or has the wrong version needs the program itself replaced, hence the other
    // remedy below.
    report.Add({"native_launcher", "Installation", CheckStatus::fail, "Launcher",
                inspection.launcher.Reason, install, inspection.launcher_ms});
    report.Add({"installed_helper", "Installation", CheckStatus::skip, "Installed helper",
                "native launcher target is invalid", "", 0});
    return;
  }
  const std::string reinstall = "reinstall Kestrova, then run: kestrova install";
  if (inspection.probe_error) {
    report.Add({"installed_helper", "Installation", CheckStatus::fail, "Installed helper",
                inspection.probe_error->message(), reinstall, inspection.probe_ms});
    return;
  }
  // Both values must match this program exactly. With APIVersion "1", a helper of the same version
  // that answers API "2" still fails.
  const bool current = inspection.version == HelperVersion && inspection.apiVersion == APIVersion;
  report.Add({"installed_helper", "Installation", current ? CheckStatus::pass : CheckStatus::fail,
              "Installed helper",
              "helper " + inspection.version + " \u00b7 API " + inspection.apiVersion,
              current ? "" : reinstall, inspection.probe_ms});
}

// One function on purpose: the checks in the order the report shows them, each a few
// lines from the facts gathered before.
Report buildDoctorReport(const std::string& browser, const std::string& extension_id,
                         const HelperProbe& probe, const std::string& models_folder,
                         const std::string& log_folder, const Readiness& facts) {
  Report report = NewReport(browser, extension_id);
  const std::string install = "kestrova install --browser " + browser;
  const nativehost::InstalledStatus& registration = facts.nativeHost;
  report.Add({"native_manifest", "Installation",
              registration.Valid ? CheckStatus::pass : CheckStatus::fail, "Native manifest",
              registration.Valid ? registration.ManifestPath : registration.Reason,
              registration.Valid ? "" : install, facts.native_host_ms});
  // An empty probe means the real one, which runs the installed helper. The fallback is needed
  // because inspectInstalledHelper calls the probe without testing it.
  addLauncherDiagnostics(report, probe ? probe : HelperProbe(probeHelperVersion), registration);
  // A configured server stands in for the runtime and the model file: their faults are
  // then only worth a skip.
  const bool remote = facts.backend.configured;
  // The URL is empty when the backend setting could not be read: such a setting counts as
  // configured although its address is unknown.
  const std::string not_used =
      "not used: translations go to " +
      (facts.backend.URL.empty() ? "the configured backend" : facts.backend.URL);
  if (remote) {
    // The remedy is the specific one if the inspection found it, such as a hint about a missing
    // key variable, and otherwise the general advice to start the server or clear the setting.
    report.Add({"configured_backend", "Runtime",
                facts.backend.reachable ? CheckStatus::pass : CheckStatus::fail, "Backend",
                facts.backend.reachable
                    ? facts.backend.URL + " \u00b7 " + facts.backend.api +
                          (facts.backend.Model.empty() ? "" : " \u00b7 " + facts.backend.Model)
                    : facts.backend.Reason,
                facts.backend.reachable     ? ""
                : facts.backend.fix.empty() ? "start the server or run: kestrova backend clear"
                                            : facts.backend.fix,
                facts.backend_ms});
  }
  // Only a missing runtime is excused by the configured backend. One that was found is still
  // listed as a pass with its path.
  if (remote && !facts.runtime.Found) {
    report.Add({"llama_runtime", "Runtime", CheckStatus::skip, "llama-server", not_used, "",
                facts.runtime_ms});
  } else {
    report.Add({"llama_runtime", "Runtime",
                facts.runtime.Found ? CheckStatus::pass : CheckStatus::fail, "llama-server",
                facts.runtime.Found ? facts.runtime.Path : facts.runtime.Reason,
                facts.runtime.Found ? "" : facts.runtime.fix, facts.runtime_ms});
  }
  // The error comes first because entry_found is also false after a failed load, and the message
  // would then wrongly blame the model channel.
  if (facts.manifest_error) {
    report.Add({"model_manifest", "Model", CheckStatus::fail, "Manifest",
                facts.manifest_error->message(), "", facts.manifest_ms});
  } else if (facts.entry_found) {
    report.Add(
        {"model_manifest", "Model", CheckStatus::pass, "Manifest",
         strformat("schema %lld \u00b7 %s %s", static_cast<long long>(facts.manifest.SchemaVersion),
                   facts.entry.ID.c_str(), facts.entry.Version.c_str()),
         "", facts.manifest_ms});
  } else {
    report.Add({"model_manifest", "Model", CheckStatus::fail, "Manifest",
                "default model channel is missing", "", facts.manifest_ms});
  }
  if (!facts.selection_problem.empty()) {
    // Added only when there is a problem, so the number of entries in a report varies. The time is
    // 0 because reading the selection is not measured on its own.
    report.Add({"model_selection", "Model", CheckStatus::warn, "Selection", facts.selection_problem,
                "choose a model again in the extension's options", 0});
  }
  if (!facts.user_catalog_problem.empty()) {
    report.Add({"user_catalog", "Model", CheckStatus::warn, "Your models",
                facts.user_catalog_problem, "fix or delete " + store::user_catalog_path(), 0});
  }
  // Four outcomes in order: no entry to check, a file that is not needed, a usable file, a faulty
  // file. The second must come before the last, or a configured backend would be reported with a
  // failure for a model it does not use.
  if (facts.manifest_error || !facts.entry_found) {
    report.Add({"model_file", "Model", CheckStatus::skip, "Model file",
                "model manifest is unavailable", "", facts.model_ms});
  } else if (remote && !model::usable(facts.model.State)) {
    report.Add(
        {"model_file", "Model", CheckStatus::skip, "Model file", not_used, "", facts.model_ms});
  } else if (model::usable(facts.model.State)) {
    report.Add({"model_file", "Model", CheckStatus::pass, "Model file",
                facts.model.Path + " \u00b7 " + std::string(model::to_string(facts.model.State)),
                "", facts.model_ms});
  } else {
    std::string detail = facts.model.Path;
    if (!facts.model.Reason.empty()) {
      detail += " \u00b7 " + facts.model.Reason;
    }
    report.Add({"model_file", "Model", CheckStatus::fail, "Model file", detail, facts.model_fix,
                facts.model_ms});
  }
  // is_referenced reads the entry, which is filled only when entry_found is true, so the order of
  // the two conditions matters.
  if (facts.entry_found && store::is_referenced(facts.entry)) {
    // The user's model is used where it is kept: the models folder plays no part.
    report.Add({"model_directory", "Filesystem", CheckStatus::skip, "Model directory",
                "not used: your model is kept in " + ui::CompactPath(dir_name(facts.entry.Path)),
                "", 0});
  } else {
    const bool model_ready = facts.entry_found && model::usable(facts.model.State);
    // With a usable model there is nothing left to fetch, so a problem with the folder is shown
    // without a remedy. Otherwise the remedy is the selected model's repair or, when no entry was
    // found, the command that adds a first model.
    report.Add(inspectDirectory(
        "model_directory", "Filesystem", "Model directory", models_folder,
        model_ready ? "" : (facts.entry_found ? facts.model_fix : first_model_command())));
  }
  report.Add(inspectDirectory("log_directory", "Filesystem", "Log directory", log_folder, install));
  return report;
}

// The time limit is enforced through ctx; `limit` is only quoted in the timeout message. The facts
// are accepted to fit DeepProbe but ignored, as the translator is chosen afresh below.
Result runDeepInferenceProbe(const Context& ctx, Duration limit, const Readiness&) {
  auto start = Clock::now();
  // The native host's log only helps when there is one.
  auto log = platform::stat_path(config::NativeHostLogPath());
  const bool has_log = log && log->kind == platform::FileKind::regular && log->size > 0;
  // Starts as a failure, so each early return only has to fill in the detail. The status becomes a
  // pass at the very end.
  Result result{"inference_probe",
                "Deep check",
                CheckStatus::fail,
                "Test inference",
                "",
                has_log ? "kestrova logs" : "",
                0};
  // Every way out goes through here, so the duration covers the whole probe, including the start
  // of a server.
  auto finish = [&]() {
    result.DurationMS = elapsed_ms(start);
    return result;
  };
  runtime::TranslateRequest request;
  request.CurrentText = "Hello, how are you?";
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh-Hant";
  // What the browser's helper would translate with, chosen as it chooses it.
  auto choice = store::choose_translator({});
  if (!choice) {
    result.Detail = choice.error().message();
    return finish();
  }
  // A choice can succeed and still name a translator that cannot be used; the reason then lies
  // inside the choice and not in its error.
  if (choice->unusable) {
    result.Detail = choice->unusable->error.message();
    return finish();
  }
  runtime::TranslatorOptions options = choice->options;
  options.report = [](const Error&) {};  // the probe's own failure says it
  // Blocks until the translator is ready, under the same context as the translation. A slow start
  // therefore leaves less of the limit for the sentence itself.
  auto built = runtime::buildTranslator(ctx, options);
  if (!built) {
    result.Detail = (choice->remote ? "the backend failed: " : "llama-server startup failed: ") +
                    built.error().message();
    return finish();
  }
  // The server is stopped on every way out when `built` goes.
  auto inference_start = Clock::now();
  kestrova::Result<runtime::TranslateResult> translated =
      built->translator->Translate(ctx, request);
  // Timed apart from the start. If the server takes 6000 ms to come up and the sentence 800 ms,
  // the detail says 800 ms while DurationMS is about 6800.
  const std::int64_t inference_ms = elapsed_ms(inference_start);
  if (!translated) {
    // The context is asked first, because a translation cut off by the deadline also comes back as
    // an error and would read like a fault of the model.
    result.Detail = ctx.err() ? "deep check timed out after " + format_duration(limit)
                              : "test inference failed: " + translated.error().message();
    return finish();
  }
  // An answer of nothing but white space counts as a failure, although the call itself succeeded.
  if (trim_space(translated->Translation).empty()) {
    result.Detail = "test inference returned an empty translation";
    return finish();
  }
  result.Status = CheckStatus::pass;
  // Takes back the hint at the log that was set in advance for a failure.
  result.Remediation = "";
  result.Detail = strformat("%s answered \u00b7 inference %lld ms", choice->describe().c_str(),
                            static_cast<long long>(inference_ms));
  return finish();
}

// Adds exactly one entry: a skip when a prerequisite is missing, otherwise what the probe returns.
// With a configured backend only its reachability counts, and the local runtime and model are not
// looked at.
void addDeepDiagnostic(Report& report, Duration limit, const DeepProbe& probe,
                       const Readiness& facts) {
  if (facts.backend.configured) {
    if (!facts.backend.reachable) {
      report.Add({"inference_probe", "Deep check", CheckStatus::skip, "Test inference",
                  "the configured backend does not answer", "", 0});
      return;
    }
  } else if (!facts.runtime.Found || facts.manifest_error || !facts.entry_found ||
             !model::usable(facts.model.State)) {
    report.Add({"inference_probe", "Deep check", CheckStatus::skip, "Test inference",
                "runtime and verified model are required", "", 0});
    return;
  }
  // The limit starts here, so it covers the deep probe alone and not the checks made before it.
  Context ctx = Context::background().with_timeout(limit);
  report.Add(probe ? probe(ctx, limit, facts) : runDeepInferenceProbe(ctx, limit, facts));
  ctx.cancel();
}

}  // namespace kestrova::diagnostics
