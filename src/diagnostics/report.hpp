// The doctor's report: one result per check (passed, warning, failed or skipped, with
// a detail, a repair command and its duration), the counts by status, and whether the
// installation is ready (no check failed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kestrova::diagnostics {

enum class CheckStatus { pass, warn, fail, skip };
std::string_view to_string(CheckStatus status);

struct Result {
  std::string ID;
  std::string Category;
  CheckStatus Status = CheckStatus::pass;
  std::string Label;
  std::string Detail;       // omitted from JSON when empty
  std::string Remediation;  // omitted from JSON when empty
  std::int64_t DurationMS = 0;
};

struct Summary {
  std::int64_t Passed = 0;
  std::int64_t Warnings = 0;
  std::int64_t Failed = 0;
  std::int64_t Skipped = 0;
};

struct Report {
  std::int64_t SchemaVersion = 1;
  bool Ready = true;
  bool Deep = false;
  std::string APIVersion;
  std::string HelperVersion;
  std::string Browser;
  std::string ExtensionID;
  std::vector<Result> Results;
  diagnostics::Summary Summary;
  std::int64_t TotalDurationMS = 0;

  // Appends a result and keeps the counts, readiness and total duration in step.
  void Add(Result result);
};

Report NewReport(const std::string& browser, const std::string& extension_id);

void write_json(JsonWriter& out, const Result& result);
void write_json(JsonWriter& out, const Report& report);

}  // namespace kestrova::diagnostics
