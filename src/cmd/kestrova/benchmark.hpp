// `kestrova benchmark`: runs benchmark::executeBenchmark and reports it.
#pragma once

#include <string>

#include "benchmark/report.hpp"
#include "cmd/kestrova/app.hpp"

namespace kestrova::cmd {

// Writes the report to the file (when named), then prints it: the JSON, or the summary.
Result<void> writeBenchmarkReport(const std::string& output_path, bool json,
                                  const benchmark::BenchmarkReport& report);

}  // namespace kestrova::cmd
