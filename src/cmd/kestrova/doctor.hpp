// `kestrova doctor`: prints the report of diagnostics::buildDoctorReport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kestrova/app.hpp"
#include "diagnostics/report.hpp"

namespace kestrova::cmd {

// The singular word when the count is exactly 1, otherwise the plural.
std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural);

void printDoctorReport(const diagnostics::Report& report);

}  // namespace kestrova::cmd
