#include "diagnostics/doctor.hpp"

#include "config/paths.hpp"
#include "config/version.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/assembly.hpp"
#include "store/model_files.hpp"
#include "util/duration.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::diagnostics {

Result inspectDirectory(const std::string& id, const std::string& category,
                        const std::string& label, const std::string& path,
                        const std::string& remediation) {
  auto start = Clock::now();
  Result result{id, category, kPass, label, path, "", 0};
  auto info = platform::StatPath(path);
  if (!info) {
    result.Status = kFail;
    result.Detail += " \u00b7 " + info.error().message();
  } else if (info->kind == platform::FileKind::directory) {
    // a folder: passes
  } else if (info->kind == platform::FileKind::missing) {
    result.Status = kWarn;
    result.Detail += " \u00b7 not created yet";
  } else {
    result.Status = kFail;
    result.Detail += " \u00b7 path is not a directory";
  }
  if (result.Status != kPass) {
    result.Remediation = remediation;
  }
  result.DurationMS = elapsed_ms(start);
  return result;
}

void addLauncherDiagnostics(Report& report, const HelperProbe& probe,
                            const nativehost::InstalledStatus& registration) {
  const std::string install = "kestrova install --browser " + report.Browser;
  if (!registration.Valid) {
    report.Add({"native_launcher", "Installation", kSkip, "Launcher", "native manifest is invalid",
                "", 0});
    report.Add({"installed_helper", "Installation", kSkip, "Installed helper",
                "native launcher is unavailable", "", 0});
    return;
  }
  helperInspection inspection = inspectInstalledHelper(probe, registration);
  if (inspection.launcher.Valid) {
    report.Add({"native_launcher", "Installation", kPass, "Launcher",
                inspection.launcher.BinaryPath, "", inspection.launcherMS});
  } else {
    report.Add({"native_launcher", "Installation", kFail, "Launcher", inspection.launcher.Reason,
                install, inspection.launcherMS});
    report.Add({"installed_helper", "Installation", kSkip, "Installed helper",
                "native launcher target is invalid", "", 0});
    return;
  }
  const std::string reinstall = "reinstall Kestrova, then run: kestrova install";
  if (inspection.probeError) {
    report.Add({"installed_helper", "Installation", kFail, "Installed helper",
                inspection.probeError->message(), reinstall, inspection.probeMS});
    return;
  }
  const bool current = inspection.version == HelperVersion && inspection.apiVersion == APIVersion;
  report.Add({"installed_helper", "Installation", current ? kPass : kFail, "Installed helper",
              "helper " + inspection.version + " \u00b7 API " + inspection.apiVersion,
              current ? "" : reinstall, inspection.probeMS});
}

Report buildDoctorReport(const std::string& browser, const std::string& extensionID,
                         const HelperProbe& probe, const std::string& modelsFolder,
                         const std::string& logFolder, const readiness& facts) {
  Report report = NewReport(browser, extensionID);
  const std::string install = "kestrova install --browser " + browser;
  const nativehost::InstalledStatus& registration = facts.nativeHost;
  report.Add({"native_manifest", "Installation", registration.Valid ? kPass : kFail,
              "Native manifest",
              registration.Valid ? registration.ManifestPath : registration.Reason,
              registration.Valid ? "" : install, facts.nativeHostMS});
  addLauncherDiagnostics(report, probe ? probe : HelperProbe(probeHelperVersion), registration);
  report.Add({"llama_runtime", "Runtime", facts.runtime.Found ? kPass : kFail, "llama-server",
              facts.runtime.Found ? facts.runtime.Path : facts.runtime.Reason,
              facts.runtime.Found ? "" : facts.runtime.Fix, facts.runtimeMS});
  if (facts.manifestError) {
    report.Add({"model_manifest", "Model", kFail, "Manifest", facts.manifestError->message(), "",
                facts.manifestMS});
  } else if (facts.entryFound) {
    report.Add(
        {"model_manifest", "Model", kPass, "Manifest",
         strformat("schema %lld \u00b7 %s %s", static_cast<long long>(facts.manifest.SchemaVersion),
                   facts.entry.ID.c_str(), facts.entry.Version.c_str()),
         "", facts.manifestMS});
  } else {
    report.Add({"model_manifest", "Model", kFail, "Manifest", "default model channel is missing",
                "", facts.manifestMS});
  }
  if (!facts.selectionProblem.empty()) {
    report.Add({"model_selection", "Model", kWarn, "Selection", facts.selectionProblem,
                "choose a model again in the extension's options", 0});
  }
  if (facts.manifestError || !facts.entryFound) {
    report.Add({"model_file", "Model", kSkip, "Model file", "model manifest is unavailable", "",
                facts.modelMS});
  } else if (model::usable(facts.model.State)) {
    report.Add({"model_file", "Model", kPass, "Model file",
                facts.model.Path + " \u00b7 " + std::string(model::to_string(facts.model.State)),
                "", facts.modelMS});
  } else {
    std::string detail = facts.model.Path;
    if (!facts.model.Reason.empty()) {
      detail += " \u00b7 " + facts.model.Reason;
    }
    report.Add({"model_file", "Model", kFail, "Model file", detail, facts.modelFix, facts.modelMS});
  }
  report.Add(inspectDirectory("model_directory", "Filesystem", "Model directory", modelsFolder,
                              facts.entryFound ? facts.modelFix : "kestrova model download"));
  report.Add(inspectDirectory("log_directory", "Filesystem", "Log directory", logFolder, install));
  return report;
}

Result runDeepInferenceProbe(const Context& ctx, Duration limit, const readiness& facts) {
  auto start = Clock::now();
  // The native host's log only helps when there is one.
  auto log = platform::StatPath(config::NativeHostLogPath());
  const bool has_log = log && log->kind == platform::FileKind::regular && log->size > 0;
  Result result{"inference_probe",
                "Deep check",
                kFail,
                "Test inference",
                "",
                has_log ? "kestrova logs" : "",
                0};
  auto finish = [&]() {
    result.DurationMS = elapsed_ms(start);
    return result;
  };
  runtime::Profile profile = runtime::DefaultProfile();
  profile.CacheReuse = std::nullopt;
  auto owned = runtime::StartOwnedServer(ctx, {.runtimePath = facts.runtime.Path,
                                               .backend = facts.runtime.Backend,
                                               .modelPath = facts.model.Path,
                                               .profile = profile,
                                               .startLimit = limit});
  if (!owned) {
    result.Detail = "llama-server startup failed: " + owned.error().message();
    return finish();
  }
  // The server is stopped on every way out when `owned` goes.
  auto inference_start = Clock::now();
  auto& client = owned->client;
  runtime::TranslateRequest request;
  request.CurrentText = "Hello, how are you?";
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh-Hant";
  auto translated = client->Translate(ctx, request);
  auto inference_ms = elapsed_ms(inference_start);
  client.reset();
  (void)owned->server->Stop();
  if (!translated) {
    result.Detail = ctx.err() ? "deep check timed out after " + format_duration(limit)
                              : "test inference failed: " + translated.error().message();
    return finish();
  }
  if (trim_space(translated->Translation).empty()) {
    result.Detail = "test inference returned an empty translation";
    return finish();
  }
  result.Status = kPass;
  result.Remediation = "";
  result.Detail = strformat("model loaded and inference completed \u00b7 inference %lld ms",
                            static_cast<long long>(inference_ms));
  return finish();
}

void addDeepDiagnostic(Report& report, Duration limit, const DeepProbe& probe,
                       const readiness& facts) {
  if (!facts.runtime.Found || facts.manifestError || !facts.entryFound ||
      !model::usable(facts.model.State)) {
    report.Add({"inference_probe", "Deep check", kSkip, "Test inference",
                "runtime and verified model are required", "", 0});
    return;
  }
  Context ctx = Context::background().with_timeout(limit);
  report.Add(probe ? probe(ctx, limit, facts) : runDeepInferenceProbe(ctx, limit, facts));
  ctx.cancel();
}

}  // namespace kestrova::diagnostics
