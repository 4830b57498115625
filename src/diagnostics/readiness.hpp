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
struct LocalRuntimeStatus {
  bool Found = false;
  std::string Backend;  // omitted from JSON when empty
  std::string Path;     // omitted from JSON when empty
  std::string Reason;   // why none is usable; omitted from JSON when empty
  // The repair that can work on this machine and build (not written to JSON).
  std::string fix;
};

// The inference server chosen with `backend set`, asked for its models (2 seconds at
// most). When one is configured the native host uses it instead of a runtime and model.
struct ConfiguredBackendStatus {
  bool configured = false;
  bool reachable = false;
  std::string URL;
  std::string api;
  std::string Model;
  std::string Reason;  // why it cannot be used; omitted from JSON when empty
  std::string fix;     // what mends it, when that is not the server's own business
};
ConfiguredBackendStatus inspect_configured_backend();

// The facts both `status` and `doctor` report, with the time each inspection took. They
// are what the native host will use: the runtime it finds, the selected model's
// managed file.
struct Readiness {
  nativehost::InstalledStatus nativeHost;
  LocalRuntimeStatus runtime;
  model::Status model{"", "", "", model::FileState::incompatible,
                      "embedded model manifest is invalid"};
  model::Manifest manifest;
  model::Entry entry;  // the selected channel's entry with its managed path; empty if absent
  std::optional<Error> manifest_error;
  bool entry_found = false;
  std::string model_fix;             // the repair of a model that is not ready
  std::string selection_problem;     // why the saved model selection is not used
  std::string user_catalog_problem;  // why the user's models are left out
  ConfiguredBackendStatus backend;
  std::int64_t backend_ms = 0;
  std::int64_t native_host_ms = 0;
  std::int64_t runtime_ms = 0;
  std::int64_t manifest_ms = 0;
  std::int64_t model_ms = 0;
};

// What adds a first model that exists: "kestrova model add <the first recommended>".
std::string first_model_command();

Readiness collectReadiness(const std::string& home, const std::string& browser,
                           const std::string& extension_id);

// The installed helper's answer to `version`: its version and API version.
struct HelperVersions {
  std::string version;
  std::string apiVersion;
};
using HelperProbe = std::function<kestrova::Result<HelperVersions>(const std::string& executable)>;

// Runs the executable with "version" (killed after 2 seconds) and reads "kestrova
// VERSION api API" from its output.
kestrova::Result<HelperVersions> probeHelperVersion(const std::string& executable);

struct HelperInspection {
  nativehost::LauncherStatus launcher;
  std::int64_t launcher_ms = 0;
  std::string version;
  std::string apiVersion;
  std::optional<Error> probe_error;
  std::int64_t probe_ms = 0;
};

// Inspects the launcher and probes the helper, only as far as the registration allows.
HelperInspection inspectInstalledHelper(const HelperProbe& probe,
                                        const nativehost::InstalledStatus& registration);

struct InstalledHelperStatus {
  bool Ready = false;
  std::string Path;        // omitted from JSON when empty
  std::string Version;     // omitted from JSON when empty
  std::string APIVersion;  // omitted from JSON when empty
  std::string Reason;      // omitted from JSON when empty
};

struct LocalStatus {
  bool Ready = false;
  std::string Command;  // omitted from JSON when empty
  std::string APIVersion;
  std::string HelperVersion;  // always written
  std::string ExpectedHelperVersion;
  nativehost::InstalledStatus NativeHost;
  nativehost::LauncherStatus Launcher;
  InstalledHelperStatus InstalledHelper;
  LocalRuntimeStatus Runtime;
  model::Status Model;
  std::string model_fix;             // not written to JSON
  std::string selection_problem;     // omitted from JSON when empty
  std::string user_catalog_problem;  // omitted from JSON when empty
  ConfiguredBackendStatus Backend;   // written only when configured
};

std::pair<nativehost::LauncherStatus, InstalledHelperStatus> inspectHelperInstallation(
    const HelperProbe& probe, const nativehost::InstalledStatus& registration);
LocalStatus assembleLocalStatus(const nativehost::LauncherStatus& launcher,
                                const nativehost::InstalledStatus& registration,
                                const InstalledHelperStatus& helper,
                                const LocalRuntimeStatus& runtime, const model::Status& model,
                                const std::string& model_fix = "kestrova model download",
                                const ConfiguredBackendStatus& backend = {});

// The runtime a browser's native host would run, probed; and the repair when there is
// none.
LocalRuntimeStatus inspect_host_runtime();
// How to get a model file in place when the build cannot download it.
std::string model_repair(const model::Entry& entry);
LocalStatus collectLocalStatus(const std::string& home, const std::string& browser,
                               const std::string& extension_id,
                               const HelperProbe& probe = probeHelperVersion);
// The one command that repairs the first missing piece; empty when nothing is missing.
std::string localStatusFix(const LocalStatus& status);

void write_json(JsonWriter& out, const LocalStatus& status);
void write_json(JsonWriter& out, const ConfiguredBackendStatus& backend);

// The browser whose registration `status` and `doctor` inspect: the one named, else the
// first that is registered (chrome, chromium, edge), else "chrome".
std::string browser_to_inspect(std::string_view option);

// Whole milliseconds since `start` (the fraction dropped).
std::int64_t elapsed_ms(Clock::time_point start);

}  // namespace kestrova::diagnostics
