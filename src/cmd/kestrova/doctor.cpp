// `kestrova doctor`: every check of an installation, timed, grouped by category; with
// --deep also a real test translation on a llama-server of its own.
#include "cmd/kestrova/doctor.hpp"

#include "cmd/kestrova/model_selection.hpp"
#include "config/paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/llama_client.hpp"
#include "runtime/process.hpp"
#include "runtime/version.hpp"
#include "ui/console.hpp"
#include "util/duration.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using diagnostics::kFail;
using diagnostics::kPass;
using diagnostics::kSkip;
using diagnostics::kWarn;

std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural) {
  return std::string(count == 1 ? singular : plural);
}

diagnostics::Result inspectDirectory(const std::string& id, const std::string& category,
                                     const std::string& label, const std::string& path,
                                     const std::string& remediation) {
  auto start = Clock::now();
  diagnostics::Result result{id, category, kPass, label, path, "", 0};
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
  result.DurationMS = elapsedMS(start);
  return result;
}

void addLauncherDiagnostics(diagnostics::Report& report, const HelperProbe& probe,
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
  const bool current =
      inspection.version == runtime::HelperVersion && inspection.apiVersion == runtime::APIVersion;
  report.Add({"installed_helper", "Installation", current ? kPass : kFail, "Installed helper",
              "helper " + inspection.version + " \u00b7 API " + inspection.apiVersion,
              current ? "" : reinstall, inspection.probeMS});
}

diagnostics::Report buildDoctorReport(const std::string& browser, const std::string& extensionID,
                                      const HelperProbe& probe, const std::string& modelsFolder,
                                      const std::string& logFolder, const readiness& facts) {
  diagnostics::Report report = diagnostics::NewReport(browser, extensionID);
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
  } else if (modelStateReady(facts.model.State)) {
    report.Add({"model_file", "Model", kPass, "Model file",
                facts.model.Path + " \u00b7 " + facts.model.State, "", facts.modelMS});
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

diagnostics::Result runDeepInferenceProbe(const Context& ctx, Duration limit,
                                          const readiness& facts) {
  auto start = Clock::now();
  // The native host's log only helps when there is one.
  auto log = platform::StatPath(config::NativeHostLogPath());
  const bool has_log = log && log->kind == platform::FileKind::regular && log->size > 0;
  diagnostics::Result result{"inference_probe",
                             "Deep check",
                             kFail,
                             "Test inference",
                             "",
                             has_log ? "kestrova logs" : "",
                             0};
  auto finish = [&]() {
    result.DurationMS = elapsedMS(start);
    return result;
  };
  auto port = runtime::AllocateLocalPort();
  if (!port) {
    result.Detail = "could not allocate a local port: " + port.error().message();
    return finish();
  }
  runtime::Profile profile = runtime::DefaultProfile();
  profile.CacheReuse = std::nullopt;
  profile.ModelPath = facts.model.Path;
  if (facts.runtime.Backend == "cpu") {
    profile.GPULayers = 0;
  }
  runtime::LlamaServerCommand command{facts.runtime.Path, facts.model.Path, "127.0.0.1", *port,
                                      profile};
  auto server = runtime::StartManagedBackend(ctx, limit, command);
  if (!server) {
    result.Detail = "llama-server startup failed: " + server.error().message();
    return finish();
  }
  // The server is stopped on every way out when `server` goes.
  auto inference_start = Clock::now();
  auto client = runtime::LlamaClient::NewLlamaClient((*server)->BaseURL, true, profile);
  runtime::TranslateRequest request;
  request.CurrentText = "Hello, how are you?";
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh-Hant";
  auto translated = client->Translate(ctx, request);
  auto inference_ms = elapsedMS(inference_start);
  client.reset();
  (void)(*server)->Stop();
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

void addDeepDiagnostic(diagnostics::Report& report, Duration limit, const DeepProbe& probe,
                       const readiness& facts) {
  if (!facts.runtime.Found || facts.manifestError || !facts.entryFound ||
      !modelStateReady(facts.model.State)) {
    report.Add({"inference_probe", "Deep check", kSkip, "Test inference",
                "runtime and verified model are required", "", 0});
    return;
  }
  Context ctx = Context::background().with_timeout(limit);
  report.Add(probe ? probe(ctx, limit, facts) : runDeepInferenceProbe(ctx, limit, facts));
  ctx.cancel();
}

void printDoctorReport(const diagnostics::Report& report) {
  std::string verdict;
  if (!report.Ready) {
    verdict =
        ui::Fail(strformat("\u2717 %lld %s found", static_cast<long long>(report.Summary.Failed),
                           pluralize(report.Summary.Failed, "issue", "issues").c_str()));
  } else if (report.Summary.Warnings >= 1) {
    verdict =
        ui::Warn(strformat("\u26a0 %lld %s", static_cast<long long>(report.Summary.Warnings),
                           pluralize(report.Summary.Warnings, "warning", "warnings").c_str()));
  } else {
    verdict = ui::OK("\u2713 Ready");
  }
  ui::output() << ui::Bold("Kestrova Doctor") << "  " << ui::Dim("v" + report.HelperVersion) << "  "
               << verdict << "\n\n";
  std::string category;
  bool first = true;
  for (const diagnostics::Result& result : report.Results) {
    if (first || result.Category != category) {
      if (!first) {
        ui::PrintBlank();
      }
      ui::PrintHeader(result.Category);
      category = result.Category;
      first = false;
    }
    const std::string detail = ui::CompactPath(result.Detail);
    if (result.Status == kPass) {
      ui::PrintCheck(true, result.Label, detail);
    } else if (result.Status == kFail) {
      ui::PrintCheck(false, result.Label, detail);
    } else if (result.Status == kWarn) {
      ui::PrintWarn(result.Label, detail);
    } else if (result.Status == kSkip) {
      ui::PrintSkip(result.Label, detail);
    }
    if (!result.Remediation.empty()) {
      ui::PrintDetail("Fix: " + result.Remediation);
    }
  }
  ui::PrintBlank();
  ui::output() << strformat(
      "Result: %lld passed, %lld warnings, %lld failed, %lld skipped (%lld ms)\n",
      static_cast<long long>(report.Summary.Passed),
      static_cast<long long>(report.Summary.Warnings),
      static_cast<long long>(report.Summary.Failed), static_cast<long long>(report.Summary.Skipped),
      static_cast<long long>(report.TotalDurationMS));
}

Result<void> doctorCommand(const Args& args) {
  FlagSet flags("doctor");
  const bool& json = flags.add_bool("json", false, "output a structured diagnostic report");
  const bool& deep = flags.add_bool("deep", false, "start llama-server and run a test inference");
  const auto& timeout = flags.add_duration("timeout", std::chrono::seconds(90),
                                           "maximum duration for a deep diagnostic");
  const std::string& browser = flags.add_string(
      "browser", "", "browser installation to inspect (default: the one registered, else chrome)");
  const std::string& extension_id = flags.add_string(
      "extension-id", "", "extension ID expected to connect (default: the Kestrova extension)");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  if (timeout < std::chrono::nanoseconds(1)) {
    return fail("doctor timeout must be greater than zero");
  }
  const std::string inspected = browserToInspect(browser);
  readiness facts = collectReadiness(platform::platformHomeDir(), inspected, extension_id);
  diagnostics::Report report = buildDoctorReport(
      inspected, extension_id.empty() ? std::string(nativehost::kShippedExtensionID) : extension_id,
      probeHelperVersion, join_path({config::AppDataDir(), "models"}), config::LogDir(), facts);
  if (deep) {
    report.Deep = true;
    addDeepDiagnostic(report, timeout, runDeepInferenceProbe, facts);
  }
  if (json) {
    JsonWriter out;
    diagnostics::WriteJson(out, report);
    ui::output() << out.str() << '\n';
    ui::output().flush();
  } else {
    printDoctorReport(report);
  }
  if (!report.Ready) {
    return fail(silentError(Error("Kestrova diagnostics failed")));
  }
  return {};
}

}  // namespace kestrova::cmd
