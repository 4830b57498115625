// `kestrova doctor`: every check of an installation (diagnostics::buildDoctorReport),
// timed, grouped by category; with --deep also a real test translation.
#include "cmd/kestrova/doctor.hpp"

#include "config/paths.hpp"
#include "config/version.hpp"
#include "diagnostics/doctor.hpp"
#include "nativehost/install.hpp"
#include "platform/platform.hpp"
#include "ui/console.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using diagnostics::Readiness;

std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural) {
  return std::string(count == 1 ? singular : plural);
}

void printDoctorReport(const diagnostics::Report& report) {
  std::string verdict;
  // Failure outranks warnings: a report that is not ready with 2 failed checks and 3 warnings is
  // headed "2 issues found", and the warnings appear only in the closing totals. The heading
  // follows Ready, not the failed count.
  if (!report.Ready) {
    // The string behind c_str() is a temporary that lives until the end of this full expression,
    // long enough for strformat to copy it.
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
    // Results are grouped only while neighbours share a category: A, A, B prints header A, two
    // checks, a blank line and header B, whereas A, B, A would print A twice. The first flag gives
    // the opening result its header even if its category is empty, which would equal the initial
    // value.
    if (first || result.Category != category) {
      if (!first) {
        ui::PrintBlank();
      }
      ui::PrintHeader(result.Category);
      category = result.Category;
      first = false;
    }
    const std::string detail = ui::CompactPath(result.Detail);
    switch (result.Status) {
      case diagnostics::CheckStatus::pass:
        ui::PrintCheck(true, result.Label, detail);
        break;
      case diagnostics::CheckStatus::fail:
        ui::PrintCheck(false, result.Label, detail);
        break;
      case diagnostics::CheckStatus::warn:
        ui::PrintWarn(result.Label, detail);
        break;
      case diagnostics::CheckStatus::skip:
        ui::PrintSkip(result.Label, detail);
        break;
    }
    // The remedy depends on the text being present, not on the status, so a warning or a skipped
    // check can carry one too.
    if (!result.Remediation.empty()) {
      ui::PrintDetail("Fix: " + result.Remediation);
    }
  }
  ui::PrintBlank();
  ui::output() << strformat("Result: %lld passed, %lld %s, %lld failed, %lld skipped (%lld ms)\n",
                            static_cast<long long>(report.Summary.Passed),
                            static_cast<long long>(report.Summary.Warnings),
                            report.Summary.Warnings == 1 ? "warning" : "warnings",
                            static_cast<long long>(report.Summary.Failed),
                            static_cast<long long>(report.Summary.Skipped),
                            static_cast<long long>(report.TotalDurationMS));
}

Result<void> doctorCommand(const Args& args) {
  FlagSet flags("doctor");
  const bool& json = flags.add_bool("json", false, "output a structured diagnostic report");
  const bool& deep = flags.add_bool("deep", false, "start llama-server and run a test inference");
  const auto& timeout = flags.add_duration("timeout", std::chrono::seconds(90),
                                           "maximum duration for a deep diagnostic");
  auto [browser, extension_id] = add_inspection_flags(flags);
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // Rejects zero and negative durations, and does so even when --deep is not given.
  if (timeout < std::chrono::nanoseconds(1)) {
    return fail("doctor timeout must be greater than zero");
  }
  const std::string inspected = diagnostics::browser_to_inspect(browser);
  // The facts are collected once and passed to both the report and the deep diagnostic, so the two
  // work from the same findings.
  Readiness facts =
      diagnostics::collectReadiness(platform::platformHomeDir(), inspected, extension_id);
  // An extension ID that was not given is replaced by the shipped one here, while collectReadiness
  // above receives it as entered, empty included.
  diagnostics::Report report = diagnostics::buildDoctorReport(
      inspected, extension_id.empty() ? std::string(nativehost::kShippedExtensionID) : extension_id,
      diagnostics::probeHelperVersion, join_path({config::AppDataDir(), "models"}),
      config::LogDir(), facts);
  // Must come before emit_report, so that what the deep run adds is part of both the JSON and the
  // printed form.
  if (deep) {
    report.Deep = true;
    diagnostics::addDeepDiagnostic(report, timeout, diagnostics::runDeepInferenceProbe, facts);
  }
  // Ready decides the command's outcome as well as the printed verdict, so warnings alone do not
  // make the command fail.
  return emit_report(
      json, [&](JsonWriter& out) { diagnostics::write_json(out, report); },
      [&] { printDoctorReport(report); }, report.Ready, "Kestrova diagnostics failed");
}

}  // namespace kestrova::cmd
