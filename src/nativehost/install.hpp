// Registration of the native messaging host with Google Chrome, Chromium and Microsoft
// Edge: the host manifest in the data folder, the browser's entry that points at it
// (a registry key on Windows, a link in the browser's NativeMessagingHosts folder on
// Linux), the inspection of an existing registration and of the helper executable,
// and removal. Every browser's entry points at the same manifest file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kestrova::nativehost {

inline constexpr std::string_view kDefaultHostName = "kestrova_helper";
// The extension this repository ships (its manifest's key fixes the ID) and the ID the
// extension was published under first. Both are allowed unless an install names one.
inline constexpr std::string_view kShippedExtensionID = "kgnagajaedmgcfkfbbknjfgmnnejdnbb";
inline constexpr std::string_view kDefaultExtensionID = "khfapmdnbolcegjiapfhmbnkdleocgji";
inline constexpr std::string_view kDefaultExtensionIDs[] = {kShippedExtensionID,
                                                            kDefaultExtensionID};

// The native messaging manifest (keys in this order).
struct Manifest {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Type;
  std::vector<std::string> AllowedOrigins;  // key "allowed_origins"
};

// The six texts of an install; blank ones take the defaults (no home override,
// "chrome", "kestrova_helper", the running executable). A blank extension ID keeps the
// extensions the manifest already allows, or allows both default extensions when there
// is none. The working folder has no effect on anything written.
struct InstallRequest {
  std::string home;
  std::string Browser;
  std::string host_name;
  std::string ExtensionID;
  std::string HostPath;
  std::string work_dir;
};

struct BuiltManifest {
  std::string ManifestPath;
  std::string HostPath;
  std::string log_path;
  nativehost::Manifest Manifest;
};

struct InstallResult {
  std::string ManifestPath;
  std::string HostPath;
  nativehost::Manifest Manifest;
};

struct InstalledStatus {
  std::string Browser;
  std::string ManifestPath;
  std::string HostPath;  // omitted from JSON when empty
  bool Installed = false;
  bool Valid = false;
  std::string Reason;  // omitted from JSON when empty
};

struct LauncherStatus {
  std::string Path;
  std::string BinaryPath;  // omitted from JSON when empty
  bool Valid = false;
  std::string Reason;  // omitted from JSON when empty
};

struct UninstallResult {
  std::string Browser;
  std::string ManifestPath;
  std::string LauncherPath;  // omitted from JSON when empty; no platform has a launcher
  bool RegistrationRemoved = false;
  bool ManifestRemoved = false;
  bool LauncherRemoved = false;
};

enum class Browser { chrome, chromium, edge };

// The browser a name as users type it names ("chrome" or "google-chrome", "chromium",
// "edge" or "microsoft-edge"; trimmed, any case; blank means Chrome), or "unsupported
// browser %q".
Result<Browser> parse_browser(std::string_view name);
// Its canonical word: "chrome", "chromium" or "edge".
std::string_view to_string(Browser browser);
// Its name for people: "Chrome", "Chromium" or "Microsoft Edge".
std::string_view display_name(Browser browser);

// The browser's canonical word for a name as users type it (parse_browser).
Result<std::string> browserRegistryRoot(std::string_view browser);

// The manifest to write and where; writes nothing. Fails for an unsupported browser, an
// extension ID that is not one ("invalid extension ID %q: an extension ID is 32
// letters from a to p"), or when the running executable cannot be located.
Result<BuiltManifest> BuildManifest(const InstallRequest& request);
// Writes the manifest (two-space indent, final line end, 0644, atomically) and points
// the browser's entry at it.
Result<InstallResult> InstallManifest(const InstallRequest& request);

struct CheckResult {
  std::string ManifestPath;  // empty when the browser has no entry
  bool Installed = false;    // the entry exists and the file it names exists
};
// The browser's entry for "kestrova_helper"; the home override has no effect (the
// current user's registration is read).
Result<CheckResult> CheckInstalled(std::string_view home, std::string_view browser);
// Every check of a registration, in order; never fails (the reason says why). A blank
// extension ID accepts a manifest that allows either default extension.
InstalledStatus InspectInstalledForExtension(std::string_view home, std::string_view browser,
                                             std::string_view extension_id);
// The browsers ("chrome", "chromium", "edge", in that order) that have an entry for the
// host; empty when none has (or the entries cannot be read).
std::vector<std::string> registered_browsers();
// Whether the path is a program a browser can start; never fails.
LauncherStatus InspectLauncher(const std::string& path);

// Removes the browser's entry for the host, and the shared manifest when no browser
// still has one. Returns the result so far together with a failure.
std::pair<UninstallResult, std::optional<Error>> UninstallManifest(std::string_view home,
                                                                   std::string_view browser,
                                                                   std::string_view host_name);

// Whether any of the three browsers still has an entry for the host (looked for in the
// order chrome, chromium, edge).
Result<bool> host_registration_exists(std::string_view host_name);
// The list is not empty and every entry is an extension origin in full.
bool validAllowedOrigins(const std::vector<std::string>& origins);
bool containsOrigin(const std::vector<std::string>& origins, std::string_view origin);
// Whether a browser can start the file: a regular file with an execute permission bit
// on Linux, a name ending in ".exe" in any case on Windows.
bool hostPathExecutable(const platform::FileInfo& info, std::string_view path);
// Deletes a file; returns whether it existed.
Result<bool> removeFileIfPresent(const std::string& path);

// "chrome-extension://ID/".
std::string extension_origin(std::string_view extension_id);

void write_json(JsonWriter& out, const Manifest& manifest);
void write_json(JsonWriter& out, const InstalledStatus& status);
void write_json(JsonWriter& out, const LauncherStatus& status);
void write_json(JsonWriter& out, const UninstallResult& result);

}  // namespace kestrova::nativehost
