// The doctor's checks over the facts of `status` (readiness.hpp), the data folders and,
// for the deep check, a real test translation on a llama-server of its own.
#pragma once

#include <functional>
#include <string>

#include "diagnostics/readiness.hpp"
#include "diagnostics/report.hpp"

namespace kestrova::diagnostics {

using DeepProbe = std::function<Result(const Context& ctx, Duration limit, const Readiness& facts)>;

// A folder check: pass for a folder, a warning when it does not exist yet, a failure
// when something else is there or it cannot be queried.
Result inspectDirectory(const std::string& id, const std::string& category,
                        const std::string& label, const std::string& path,
                        const std::string& remediation);
void addLauncherDiagnostics(Report& report, const HelperProbe& probe,
                            const nativehost::InstalledStatus& registration);
// The basic checks, in their order (eight, and a warning when the saved model
// selection cannot be used).
Report buildDoctorReport(const std::string& browser, const std::string& extension_id,
                         const HelperProbe& probe, const std::string& models_folder,
                         const std::string& log_folder, const Readiness& facts);
// Starts a llama-server of its own on the model, translates one sentence and stops it.
Result runDeepInferenceProbe(const Context& ctx, Duration limit, const Readiness& facts);
// The last check: the deep probe when a runtime and a usable model are there.
void addDeepDiagnostic(Report& report, Duration limit, const DeepProbe& probe,
                       const Readiness& facts);

}  // namespace kestrova::diagnostics
