/*
 * Builds, writes, registers, checks and removes the native messaging manifest, the JSON file that
 * tells a browser which program to start and which extensions may talk to it. An install goes from
 * request to BuiltManifest, then to disk, and last to the platform's registration. Inspection
 * walks the other way, from the registration to the file, its decoded fields and the host program.
 * The manifest path depends on the home folder and host name but not on the browser, so several
 * browsers can share one file, and removal has to look for other registrations before deleting it.
 */
#include "nativehost/install.hpp"

#include <algorithm>

#include "config/paths.hpp"
#include "nativehost/origin.hpp"
#include "platform/platform.hpp"
#include "platform/registration.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::nativehost {
namespace {

// The words to_string gives for the Browser values. host_registration_exists walks this list
// before an uninstall deletes the shared manifest, so a browser that parse_browser accepts but
// this list lacks could lose a manifest it still uses.
constexpr std::string_view kBrowsers[] = {"chrome", "chromium", "edge"};

// Text of nothing but spaces counts as empty and gives the fallback; other text comes back
// trimmed.
std::string or_default(std::string_view text, std::string_view fallback) {
  std::string_view trimmed = trim_space(text);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string manifest_path_for(std::string_view home, std::string_view host_name) {
  return join_path(
      {config::AppDataDirForHome(home), "native-messaging", std::string(host_name) + ".json"});
}

// The host executable written into the manifest: the path given, or this program.
Result<std::string> resolveInstallPaths(std::string_view host_path) {
  std::string path(trim_space(host_path));
  if (path.empty()) {
    auto exe = platform::platformExecutablePath();
    if (!exe) {
      return fail(exe.error());
    }
    path = *exe;
  }
  // The manifest needs an absolute path: InspectInstalledForExtension reports a relative one as a
  // fault.
  return absolute_path(path);
}

std::string encode(const Manifest& manifest) {
  JsonWriter out(2);
  write_json(out, manifest);
  return out.take() + "\n";
}

// Reads a manifest as records are decoded: keys matched exactly, then in any case;
// unknown keys ignored; null leaves a field empty; any other kind is an error.
Result<Manifest> decode_manifest(std::string_view text) {
  // Text that does not parse and JSON that is not an object give the same error. An empty object
  // decodes without error into empty fields, so callers must check the values themselves.
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return fail("invalid manifest");
  }
  Manifest manifest;
  // Pairs each key with the field it fills, so the four strings share the same handling of
  // missing, null and wrongly typed values.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"name", &manifest.Name},
                            {"description", &manifest.Description},
                            {"path", &manifest.Path},
                            {"type", &manifest.Type}}) {
    const Json* value = find_member(*parsed, key);
    if (value == nullptr || value->is_null()) {
      continue;
    }
    if (!value->is_string()) {
      return fail("invalid manifest");
    }
    *field = value->get<std::string>();
  }
  // A missing or null list leaves AllowedOrigins empty, which validAllowedOrigins later refuses.
  if (const Json* origins = find_member(*parsed, "allowed_origins");
      origins != nullptr && !origins->is_null()) {
    if (!origins->is_array()) {
      return fail("invalid manifest");
    }
    for (const Json& origin : *origins) {
      if (!origin.is_string()) {
        return fail("invalid manifest");
      }
      manifest.AllowedOrigins.push_back(origin.get<std::string>());
    }
  }
  return manifest;
}

}  // namespace

// The trailing slash is part of the origin: containsOrigin compares whole strings, so an origin
// without it would not match.
std::string extension_origin(std::string_view extension_id) {
  return "chrome-extension://" + std::string(extension_id) + "/";
}

// Case and surrounding spaces are ignored, so " Google-Chrome " gives chrome, and a blank name
// means chrome too. The error quotes the name as it was given.
Result<Browser> parse_browser(std::string_view name) {
  const std::string word = ascii_lower(trim_space(name));
  if (word.empty() || word == "chrome" || word == "google-chrome") {
    return Browser::chrome;
  }
  if (word == "chromium") {
    return Browser::chromium;
  }
  if (word == "edge" || word == "microsoft-edge") {
    return Browser::edge;
  }
  return fail("unsupported browser " + quote(name));
}

// The switch has no default; chrome breaks out to the final return, which also gives every path a
// value.
std::string_view to_string(Browser browser) {
  switch (browser) {
    case Browser::chromium:
      return "chromium";
    case Browser::edge:
      return "edge";
    case Browser::chrome:
      break;
  }
  return "chrome";
}

std::string_view display_name(Browser browser) {
  switch (browser) {
    case Browser::chromium:
      return "Chromium";
    case Browser::edge:
      return "Microsoft Edge";
    case Browser::chrome:
      break;
  }
  return "Chrome";
}

// Reduces any accepted spelling to the one word the platform registration calls take:
// "Microsoft-Edge" becomes "edge", a blank name "chrome".
Result<std::string> browserRegistryRoot(std::string_view browser) {
  auto parsed = parse_browser(browser);
  if (!parsed) {
    return fail(parsed.error());
  }
  return std::string(to_string(*parsed));
}

namespace {

// The origins an install allows: the extension named, or those the manifest at `path`
// already allows, or both default extensions.
Result<std::vector<std::string>> origins_to_allow(std::string_view extension_id,
                                                  const std::string& path) {
  // A named extension replaces the list rather than adding to it, and a malformed ID fails here,
  // before anything is written.
  std::string_view id = trim_space(extension_id);
  if (!id.empty()) {
    if (!is_extension_id(id)) {
      return fail("invalid extension ID " + quote(id) +
                  ": an extension ID is 32 letters from a to p");
    }
    return std::vector<std::string>{extension_origin(id)};
  }
  // Keeps the extensions of an earlier install when none is named now. A manifest that cannot be
  // read or decoded, or whose origins are not valid, is no error: the defaults take its place.
  if (auto text = platform::read_regular_file(path, 1 << 20)) {
    if (auto manifest = decode_manifest(*text);
        manifest && validAllowedOrigins(manifest->AllowedOrigins)) {
      return manifest->AllowedOrigins;
    }
  }
  std::vector<std::string> origins;
  for (std::string_view known : kDefaultExtensionIDs) {
    origins.push_back(extension_origin(known));
  }
  return origins;
}

}  // namespace

// Works out what an install would write without changing the disk, though it may read the manifest
// already there. The browser is checked but leaves no trace in the result.
Result<BuiltManifest> BuildManifest(const InstallRequest& request) {
  if (auto browser = browserRegistryRoot(request.Browser); !browser) {
    return fail(browser.error());
  }
  auto host_path = resolveInstallPaths(request.HostPath);
  if (!host_path) {
    return fail(host_path.error());
  }
  const std::string host_name = or_default(request.host_name, kDefaultHostName);
  const std::string base = config::AppDataDirForHome(request.home);
  BuiltManifest built;
  built.ManifestPath = manifest_path_for(request.home, host_name);
  // Needs ManifestPath to be set already, since the origins may come from the file at that path.
  auto origins = origins_to_allow(request.ExtensionID, built.ManifestPath);
  if (!origins) {
    return fail(origins.error());
  }
  built.HostPath = *host_path;
  built.log_path = join_path({base, "logs", "native-host.log"});
  built.Manifest =
      Manifest{host_name, "Kestrova local helper", *host_path, "stdio", std::move(*origins)};
  return built;
}

// The steps run from folders to manifest to registration, so the browser is not pointed at a file
// that has yet to be written. Nothing is rolled back: if registration fails, the new manifest
// stays on disk.
Result<InstallResult> InstallManifest(const InstallRequest& request) {
  // prepareInstall
  auto built = BuildManifest(request);
  if (!built) {
    return fail(built.error());
  }
  // The log's folder is made here as well, although the manifest does not mention it.
  for (const std::string& folder : {dir_name(built->ManifestPath), dir_name(built->log_path)}) {
    if (auto made = platform::create_directories(folder); !made) {
      return fail(made.error());
    }
  }
  // writeManifest
  if (auto written = platform::write_file_atomically(built->ManifestPath, encode(built->Manifest),
                                                     0644, ".tmp");
      !written) {
    return fail(written.error());
  }
  // registerNativeHost
  const std::string browser = browserRegistryRoot(request.Browser).value();
  if (auto registered =
          platform::platformRegisterNativeHost(browser, built->Manifest.Name, built->ManifestPath);
      !registered) {
    return fail(registered.error());
  }
  return InstallResult{built->ManifestPath, built->HostPath, built->Manifest};
}

// Tells three outcomes apart: a failed lookup is an error, no registration gives an empty result,
// and a registration whose file is missing gives its path with Installed false. The lookup is for
// the default host name.
Result<CheckResult> CheckInstalled(std::string_view, std::string_view browser) {
  auto word = browserRegistryRoot(browser);
  if (!word) {
    return fail(word.error());
  }
  auto manifest = platform::platformRegisteredManifest(*word, kDefaultHostName);
  if (!manifest) {
    return fail(manifest.error());
  }
  if (!*manifest) {
    return CheckResult{};
  }
  auto info = platform::stat_path(**manifest);
  return CheckResult{**manifest, info && info->kind != platform::FileKind::missing};
}

// Failures do not come back as errors but as text in Reason; an empty Reason is what makes the
// status valid.
InstalledStatus InspectInstalledForExtension(std::string_view home, std::string_view browser,
                                             std::string_view extension_id) {
  InstalledStatus status;
  status.Browser = trim_space(browser).empty() ? "chrome" : std::string(browser);
  // One match among these is enough later, so with no extension named, a manifest that allows just
  // one of the default extensions still passes.
  std::vector<std::string> expected;
  if (trim_space(extension_id).empty()) {
    for (std::string_view known : kDefaultExtensionIDs) {
      expected.push_back(extension_origin(known));
    }
  } else {
    expected.push_back(extension_origin(trim_space(extension_id)));
  }
  // Returns the first problem found, or an empty string. It fills status along the way, so a
  // failed check still shows what was learned: a manifest with the wrong host name, for example,
  // is reported with its ManifestPath and HostPath.
  auto check = [&]() -> std::string {
    auto checked = CheckInstalled(home, browser);
    if (!checked) {
      return checked.error().message();
    }
    status.ManifestPath = checked->ManifestPath;
    status.Installed = checked->Installed;
    if (!checked->Installed) {
      return "native messaging manifest is not installed";
    }
    auto text = platform::read_regular_file(checked->ManifestPath, 1 << 20);
    if (!text) {
      return text.error().message();
    }
    auto manifest = decode_manifest(*text);
    if (!manifest) {
      return "native messaging manifest is invalid JSON";
    }
    status.HostPath = manifest->Path;
    if (manifest->Name != kDefaultHostName) {
      return "native messaging manifest has an unexpected host name";
    }
    if (manifest->Type != "stdio") {
      return "native messaging manifest must use stdio";
    }
    if (!is_absolute_path(manifest->Path)) {
      return "native messaging host path is not absolute";
    }
    // Checked before the expected extension, so one malformed origin fails the manifest even when
    // the wanted one is also listed.
    if (!validAllowedOrigins(manifest->AllowedOrigins)) {
      return "native messaging manifest has invalid allowed extension origins";
    }
    if (std::none_of(expected.begin(), expected.end(), [&](const std::string& origin) {
          return containsOrigin(manifest->AllowedOrigins, origin);
        })) {
      return "native messaging manifest does not allow the expected extension";
    }
    // A path that cannot be examined is reported as not existing. The kind is tested before the
    // execute check so that a directory gets its own message.
    auto info = platform::stat_path(manifest->Path);
    if (!info || info->kind == platform::FileKind::missing) {
      return "native messaging host path does not exist";
    }
    if (info->kind == platform::FileKind::directory) {
      return "native messaging host path is a directory";
    }
    if (!hostPathExecutable(*info, manifest->Path)) {
      return "native messaging host path is not executable";
    }
    return "";
  };
  status.Reason = check();
  status.Valid = status.Reason.empty();
  return status;
}

// Looks at the program file alone, without the manifest or registration. A directory is reported
// as not executable here, with no message of its own.
LauncherStatus InspectLauncher(const std::string& path) {
  LauncherStatus status{path, path, false, ""};
  auto info = platform::stat_path(path);
  if (!info || info->kind == platform::FileKind::missing) {
    status.Reason = "native messaging host executable does not exist";
  } else if (info->kind == platform::FileKind::directory || !hostPathExecutable(*info, path)) {
    status.Reason = "native messaging host path is not executable";
  } else {
    status.Valid = true;
  }
  return status;
}

// Returns the result beside the error so that a failure halfway still tells what was done: if
// deleting the file fails, RegistrationRemoved keeps its value while the error is set.
std::pair<UninstallResult, std::optional<Error>> UninstallManifest(std::string_view home,
                                                                   std::string_view browser,
                                                                   std::string_view host_name) {
  UninstallResult result;
  auto word = browserRegistryRoot(browser);
  if (!word) {
    return {result, word.error()};
  }
  const std::string host = or_default(host_name, kDefaultHostName);
  result.Browser = or_default(browser, "chrome");
  result.ManifestPath = manifest_path_for(home, host);
  auto removed = platform::platformRemoveNativeHost(*word, host);
  if (!removed) {
    return {result, removed.error()};
  }
  result.RegistrationRemoved = *removed;
  // Must follow the removal above, or this browser's own registration would count. With chrome and
  // edge both registered, uninstalling chrome keeps the shared manifest and uninstalling edge
  // afterwards deletes it. If the lookup fails, the file is kept.
  auto still_registered = host_registration_exists(host);
  if (!still_registered) {
    return {result, still_registered.error()};
  }
  if (!*still_registered) {
    auto gone = removeFileIfPresent(result.ManifestPath);
    if (!gone) {
      return {result, gone.error()};
    }
    result.ManifestRemoved = *gone;
  }
  return {result, std::nullopt};
}

// A browser whose lookup fails is left out rather than reported, unlike in
// host_registration_exists, where the deletion of a file hangs on the answer.
std::vector<std::string> registered_browsers() {
  std::vector<std::string> browsers;
  for (std::string_view browser : kBrowsers) {
    auto manifest = platform::platformRegisteredManifest(browser, kDefaultHostName);
    if (manifest && *manifest) {
      browsers.emplace_back(browser);
    }
  }
  return browsers;
}

// Stops at the first registration found. An error met before that ends the search, so false means
// that every lookup succeeded and found nothing.
Result<bool> host_registration_exists(std::string_view host_name) {
  for (std::string_view browser : kBrowsers) {
    auto manifest = platform::platformRegisteredManifest(browser, host_name);
    if (!manifest) {
      return fail(manifest.error());
    }
    if (*manifest) {
      return true;
    }
  }
  return false;
}

// An empty list is not valid, and a single bad origin fails the whole list.
bool validAllowedOrigins(const std::vector<std::string>& origins) {
  if (origins.empty()) {
    return false;
  }
  for (const std::string& origin : origins) {
    if (!is_extension_origin(origin)) {
      return false;
    }
  }
  return true;
}

bool containsOrigin(const std::vector<std::string>& origins, std::string_view origin) {
  for (const std::string& candidate : origins) {
    if (candidate == origin) {
      return true;
    }
  }
  return false;
}

bool hostPathExecutable(const platform::FileInfo& info, std::string_view path) {
  return platform::platformHostPathExecutable(info, path);
}

// The value tells whether a file was removed; UninstallManifest reports it as ManifestRemoved.
Result<bool> removeFileIfPresent(const std::string& path) {
  return platform::remove_path(path);
}

// The browser reads these keys, and decode_manifest looks for the same ones, so a key renamed here
// would break both. The status writers below use camel case instead.
void write_json(JsonWriter& out, const Manifest& manifest) {
  out.begin_object()
      .field("name", manifest.Name)
      .field("description", manifest.Description)
      .field("path", manifest.Path)
      .field("type", manifest.Type)
      .field("allowed_origins", manifest.AllowedOrigins)
      .end_object();
}

// hostPath is left out when the check stopped before decoding the manifest, and reason when the
// install is valid.
void write_json(JsonWriter& out, const InstalledStatus& status) {
  out.begin_object().field("browser", status.Browser).field("manifestPath", status.ManifestPath);
  out.field_unless_empty("hostPath", status.HostPath);
  out.field("installed", status.Installed).field("valid", status.Valid);
  out.field_unless_empty("reason", status.Reason);
  out.end_object();
}

void write_json(JsonWriter& out, const LauncherStatus& status) {
  out.begin_object().field("path", status.Path);
  out.field_unless_empty("binaryPath", status.BinaryPath);
  out.field("valid", status.Valid);
  out.field_unless_empty("reason", status.Reason);
  out.end_object();
}

void write_json(JsonWriter& out, const UninstallResult& result) {
  out.begin_object().field("browser", result.Browser).field("manifestPath", result.ManifestPath);
  out.field_unless_empty("launcherPath", result.LauncherPath);
  out.field("registrationRemoved", result.RegistrationRemoved)
      .field("manifestRemoved", result.ManifestRemoved)
      .field("launcherRemoved", result.LauncherRemoved)
      .end_object();
}

}  // namespace kestrova::nativehost
