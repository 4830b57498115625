// What `status` and `doctor` inspect, shared by both: the browser registration, the
// installed helper (asked for its version), the runtime and the model a native host
// started by a browser would use, each with the repair that works in this build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/catalog.hpp"
#include "nativehost/install.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace kestrova::diagnostics {

// The runtime a native host started by a browser would run: found where such a host
// looks (never through a shell's PATH or variables) and answering --version.
struct localRuntimeStatus {
  bool Found = false;
  std::string Backend;  // omitted from JSON when empty
  std::string Path;     // omitted from JSON when empty
  std::string Reason;   // why none is usable; omitted from JSON when empty
  // The repair that can work on this machine and build (not written to JSON).
  std::string Fix;
};

// The inference server chosen with `backend set`, asked for its models (2 seconds at
// most). When one is configured the native host uses it instead of a runtime and model.
struct configuredBackendStatus {
  bool Configured = false;
  bool Reachable = false;
  std::string URL;
  std::string API;
  std::string Model;
  std::string Reason;  // why it cannot be used; omitted from JSON when empty
  std::string Fix;     // what mends it, when that is not the server's own business
};
configuredBackendStatus inspect_configured_backend();

// The facts both `status` and `doctor` report, with the time each inspection took. They
// are what the native host will use: the runtime it finds, the selected model's
// managed file.
struct readiness {
  nativehost::InstalledStatus nativeHost;
  localRuntimeStatus runtime;
  model::Status model{"", "", "", model::FileState::incompatible,
                      "embedded model manifest is invalid"};
  model::Manifest manifest;
  model::Entry entry;  // the selected channel's entry with its managed path; empty if absent
  std::optional<Error> manifestError;
  bool entryFound = false;
  std::string modelFix;            // the repair of a model that is not ready
  std::string selectionProblem;    // why the saved model selection is not used
  std::string userCatalogProblem;  // why the user's models are left out
  configuredBackendStatus backend;
  std::int64_t backendMS = 0;
  std::int64_t nativeHostMS = 0;
  std::int64_t runtimeMS = 0;
  std::int64_t manifestMS = 0;
  std::int64_t modelMS = 0;
};

// What adds a first model that exists: "kestrova model add <the first recommended>".
std::string firstModelCommand();

readiness collectReadiness(const std::string& home, const std::string& browser,
                           const std::string& extensionID);

// The installed helper's answer to `version`: its version and API version.
struct HelperVersions {
  std::string version;
  std::string apiVersion;
};
using HelperProbe = std::function<kestrova::Result<HelperVersions>(const std::string& executable)>;

// Runs the executable with "version" (killed after 2 seconds) and reads "kestrova
// VERSION api API" from its output.
kestrova::Result<HelperVersions> probeHelperVersion(const std::string& executable);

struct helperInspection {
  nativehost::LauncherStatus launcher;
  std::int64_t launcherMS = 0;
  std::string version;
  std::string apiVersion;
  std::optional<Error> probeError;
  std::int64_t probeMS = 0;
};

// Inspects the launcher and probes the helper, only as far as the registration allows.
helperInspection inspectInstalledHelper(const HelperProbe& probe,
                                        const nativehost::InstalledStatus& registration);

struct installedHelperStatus {
  bool Ready = false;
  std::string Path;        // omitted from JSON when empty
  std::string Version;     // omitted from JSON when empty
  std::string APIVersion;  // omitted from JSON when empty
  std::string Reason;      // omitted from JSON when empty
};

struct localStatus {
  bool Ready = false;
  std::string Command;  // omitted from JSON when empty
  std::string APIVersion;
  std::string HelperVersion;  // always written
  std::string ExpectedHelperVersion;
  nativehost::InstalledStatus NativeHost;
  nativehost::LauncherStatus Launcher;
  installedHelperStatus InstalledHelper;
  localRuntimeStatus Runtime;
  model::Status Model;
  std::string ModelFix;             // not written to JSON
  std::string SelectionProblem;     // omitted from JSON when empty
  std::string UserCatalogProblem;   // omitted from JSON when empty
  configuredBackendStatus Backend;  // written only when configured
};

std::pair<nativehost::LauncherStatus, installedHelperStatus> inspectHelperInstallation(
    const HelperProbe& probe, const nativehost::InstalledStatus& registration);
localStatus assembleLocalStatus(const nativehost::LauncherStatus& launcher,
                                const nativehost::InstalledStatus& registration,
                                const installedHelperStatus& helper,
                                const localRuntimeStatus& runtime, const model::Status& model,
                                const std::string& modelFix = "kestrova model download",
                                const configuredBackendStatus& backend = {});

// The runtime a browser's native host would run, probed; and the repair when there is
// none.
localRuntimeStatus inspect_host_runtime();
// How to get a model file in place when the build cannot download it.
std::string modelRepair(const model::Entry& entry);
localStatus collectLocalStatus(const std::string& home, const std::string& browser,
                               const std::string& extensionID,
                               const HelperProbe& probe = probeHelperVersion);
// The one command that repairs the first missing piece; empty when nothing is missing.
std::string localStatusFix(const localStatus& status);

void WriteJson(JsonWriter& out, const localStatus& status);
void WriteJson(JsonWriter& out, const configuredBackendStatus& backend);

// The browser whose registration `status` and `doctor` inspect: the one named, else the
// first that is registered (chrome, chromium, edge), else "chrome".
std::string browser_to_inspect(std::string_view option);

// Whole milliseconds since `start` (the fraction dropped).
std::int64_t elapsed_ms(Clock::time_point start);

}  // namespace kestrova::diagnostics
