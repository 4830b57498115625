// `kestrova status`: can the extension get translations from this machine right now?
// The inspection behind it (`collectReadiness`, the installed-helper probe) is shared
// with `kestrova doctor`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cmd/kestrova/app.hpp"
#include "model/catalog.hpp"
#include "nativehost/install.hpp"
#include "runtime/contract.hpp"

namespace kestrova::cmd {

struct localRuntimeStatus {
  bool Found = false;
  std::string Backend;  // omitted from JSON when empty
  std::string Path;     // omitted from JSON when empty
};

// The facts both `status` and `doctor` report, with the time each inspection took.
struct readiness {
  nativehost::InstalledStatus nativeHost;
  localRuntimeStatus runtime;
  model::Status model{"", "", "", "incompatible", "embedded model manifest is invalid"};
  model::Manifest manifest;
  model::Entry entry;  // the default channel's entry, its path resolved; empty if absent
  std::optional<Error> manifestError;
  bool entryFound = false;
  std::int64_t nativeHostMS = 0;
  std::int64_t runtimeMS = 0;
  std::int64_t manifestMS = 0;
  std::int64_t modelMS = 0;
};

readiness collectReadiness(const std::string& home, const std::string& browser,
                           const std::string& extensionID);

// The installed helper's answer to `version`: its version and API version.
struct HelperVersions {
  std::string version;
  std::string apiVersion;
};
using HelperProbe = std::function<Result<HelperVersions>(const std::string& executable)>;

// Runs the executable with "version" (killed after 2 seconds) and reads "kestrova
// VERSION api API" from its output.
Result<HelperVersions> probeHelperVersion(const std::string& executable);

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
};

std::pair<nativehost::LauncherStatus, installedHelperStatus> inspectHelperInstallation(
    const HelperProbe& probe, const nativehost::InstalledStatus& registration);
localStatus assembleLocalStatus(const nativehost::LauncherStatus& launcher,
                                const nativehost::InstalledStatus& registration,
                                const installedHelperStatus& helper,
                                const localRuntimeStatus& runtime, const model::Status& model);
localStatus collectLocalStatus(const std::string& home, const std::string& browser,
                               const std::string& extensionID,
                               const HelperProbe& probe = probeHelperVersion);
// The one command that repairs the first missing piece; empty when nothing is missing.
std::string localStatusFix(const localStatus& status);

void printLocalStatusHuman(const localStatus& status);
void printStatusHuman(const std::string& url, const runtime::HealthRecord& health);
// The --url mode: asks a helper started with `serve` for its health.
Result<void> statusHTTP(const std::string& url, bool json);

void WriteJson(JsonWriter& out, const localStatus& status);

// Whole milliseconds since `start` (the fraction dropped).
std::int64_t elapsedMS(Clock::time_point start);

}  // namespace kestrova::cmd
