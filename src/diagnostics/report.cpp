/*
 * Collects the outcome of diagnostic checks into one report and writes it as JSON. A report starts
 * from NewReport, takes its results through Add, and is then passed to write_json. Add keeps the
 * running counts, readiness and total time, and write_json prints those as they stand without
 * recounting. A result pushed straight into Results would therefore show in the list but not in
 * the summary.
 */
#include "diagnostics/report.hpp"

#include "config/version.hpp"

namespace kestrova::diagnostics {

// Ready keeps its default of true, so a report with no results counts as ready; Deep stays false
// unless the caller sets it.
Report NewReport(const std::string& browser, const std::string& extension_id) {
  Report report;
  report.APIVersion = std::string(APIVersion);
  report.HelperVersion = std::string(HelperVersion);
  report.Browser = browser;
  report.ExtensionID = extension_id;
  return report;
}

std::string_view to_string(CheckStatus status) {
  switch (status) {
    case CheckStatus::warn:
      return "warn";
    case CheckStatus::fail:
      return "fail";
    case CheckStatus::skip:
      return "skip";
    case CheckStatus::pass:
      // Shares the return below the switch, which also gives "pass" for a value outside the
      // enumeration.
      break;
  }
  return "pass";
}

void Report::Add(Result result) {
  TotalDurationMS += result.DurationMS;
  switch (result.Status) {
    case CheckStatus::pass:
      ++Summary.Passed;
      break;
    case CheckStatus::warn:
      ++Summary.Warnings;
      break;
    case CheckStatus::fail:
      ++Summary.Failed;
      // Ready is only ever lowered here: pass, fail, pass ends with Passed 2, Failed 1 and Ready
      // false. Warnings and skips leave it alone.
      Ready = false;
      break;
    case CheckStatus::skip:
      ++Summary.Skipped;
      break;
  }
  // The move comes last because the duration and status are read from the result above.
  Results.push_back(std::move(result));
}

void write_json(JsonWriter& out, const Result& result) {
  out.begin_object()
      .field("id", result.ID)
      .field("category", result.Category)
      .field("status", to_string(result.Status))
      .field("label", result.Label);
  out.field_unless_empty("detail", result.Detail);
  out.field_unless_empty("remediation", result.Remediation);
  out.field("durationMs", static_cast<long long>(result.DurationMS)).end_object();
}

void write_json(JsonWriter& out, const Report& report) {
  out.begin_object()
      .field("schemaVersion", static_cast<long long>(report.SchemaVersion))
      .field("ready", report.Ready)
      .field("deep", report.Deep)
      .field("apiVersion", report.APIVersion)
      .field("helperVersion", report.HelperVersion)
      .field("browser", report.Browser)
      .field("extensionId", report.ExtensionID)
      .key("results")
      .begin_array();
  for (const Result& result : report.Results) {
    write_json(out, result);
  }
  out.end_array()
      .key("summary")
      .begin_object()
      .field("passed", static_cast<long long>(report.Summary.Passed))
      .field("warnings", static_cast<long long>(report.Summary.Warnings))
      .field("failed", static_cast<long long>(report.Summary.Failed))
      .field("skipped", static_cast<long long>(report.Summary.Skipped))
      .end_object()
      .field("totalDurationMs", static_cast<long long>(report.TotalDurationMS))
      .end_object();
}

}  // namespace kestrova::diagnostics
