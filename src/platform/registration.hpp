// Where a Chromium-family browser looks for native messaging hosts, and the one entry
// per host name that points it at a host manifest. On Windows the entry is a registry
// key under HKEY_CURRENT_USER whose default value is the manifest's path; on Linux it
// is the file "NAME.json" in the browser's NativeMessagingHosts folder, written as a
// symbolic link to the manifest (a regular file written by hand counts too).
//
// Browsers are named by their canonical word: "chrome", "chromium" or "edge".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova::platform {

// The registry root (Windows: "Software\Google\Chrome\NativeMessagingHosts") or folder
// (Linux: "$CHROME_CONFIG_HOME" or "$XDG_CONFIG_HOME" or "$HOME/.config", then
// "google-chrome/NativeMessagingHosts") of a browser's native messaging hosts.
std::string platformBrowserRegistryRoot(std::string_view browser);

// Points the browser's entry for `host` at the manifest, replacing any earlier entry
// in one step. Failures: "register native messaging host: %w" (and on Windows "write
// native messaging registry value: %w").
Result<void> platformRegisterNativeHost(std::string_view browser, std::string_view host,
                                        const std::string& manifest_path);

// The manifest path of the browser's entry for `host`; nullopt when there is no entry
// (not an error).
Result<std::optional<std::string>> platformRegisteredManifest(std::string_view browser,
                                                              std::string_view host);

// Deletes the browser's entry for `host`; returns whether there was one.
Result<bool> platformRemoveNativeHost(std::string_view browser, std::string_view host);

}  // namespace kestrova::platform
