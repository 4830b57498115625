// `kestrova doctor`: the checks over the facts of `status`, the data folders and, with
// --deep, a real test translation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/kestrova/status.hpp"
#include "diagnostics/report.hpp"

namespace kestrova::cmd {

using DeepProbe =
    std::function<diagnostics::Result(const Context& ctx, Duration limit, const readiness& facts)>;

// The singular word when the count is exactly 1, otherwise the plural.
std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural);

// A folder check: pass for a folder, a warning when it does not exist yet, a failure
// when something else is there or it cannot be queried.
diagnostics::Result inspectDirectory(const std::string& id, const std::string& category,
                                     const std::string& label, const std::string& path,
                                     const std::string& remediation);
void addLauncherDiagnostics(diagnostics::Report& report, const HelperProbe& probe,
                            const nativehost::InstalledStatus& registration);
// The eight basic checks, in their order.
diagnostics::Report buildDoctorReport(const std::string& browser, const std::string& extensionID,
                                      const HelperProbe& probe, const std::string& modelsFolder,
                                      const std::string& logFolder, const readiness& facts);
// Starts a llama-server of its own on the model, translates one sentence and stops it.
diagnostics::Result runDeepInferenceProbe(const Context& ctx, Duration limit,
                                          const readiness& facts);
// The ninth check: the deep probe when a runtime and a usable model are there.
void addDeepDiagnostic(diagnostics::Report& report, Duration limit, const DeepProbe& probe,
                       const readiness& facts);
void printDoctorReport(const diagnostics::Report& report);

}  // namespace kestrova::cmd
