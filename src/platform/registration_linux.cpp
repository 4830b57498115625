#include <cstdlib>

#include "platform/files.hpp"
#include "platform/registration.hpp"
#include "util/paths.hpp"

namespace kestrova::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The configuration folder these browsers use themselves.
std::string config_base() {
  if (std::string chrome = env("CHROME_CONFIG_HOME"); !chrome.empty()) {
    return chrome;
  }
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    return xdg;
  }
  return join_path({env("HOME"), ".config"});
}

std::string entry_path(std::string_view browser, std::string_view host) {
  return join_path({platformBrowserRegistryRoot(browser), std::string(host) + ".json"});
}

}  // namespace

std::string platformBrowserRegistryRoot(std::string_view browser) {
  std::string_view folder = browser == "chromium" ? "chromium"
                            : browser == "edge"   ? "microsoft-edge"
                                                  : "google-chrome";
  return join_path({config_base(), folder, "NativeMessagingHosts"});
}

Result<void> platformRegisterNativeHost(std::string_view browser, std::string_view host,
                                        const std::string& manifest_path) {
  auto registered = [&]() -> Result<void> {
    if (auto made = create_directories(platformBrowserRegistryRoot(browser)); !made) {
      return made;
    }
    return replace_symlink(manifest_path, entry_path(browser, host));
  }();
  if (!registered) {
    return fail(Error::wrap("register native messaging host", registered.error()));
  }
  return {};
}

Result<std::optional<std::string>> platformRegisteredManifest(std::string_view browser,
                                                              std::string_view host) {
  const std::string entry = entry_path(browser, host);
  auto info = stat_path(entry, Links::no_follow);
  if (!info) {
    return fail(info.error());
  }
  switch (info->kind) {
    case FileKind::missing:
      return std::optional<std::string>();
    case FileKind::symlink: {
      auto target = read_symlink(entry);
      if (!target) {
        return fail(target.error());
      }
      // A relative target is relative to the folder of the link.
      return std::optional<std::string>(
          is_absolute_path(*target) ? clean_path(*target) : join_path({dir_name(entry), *target}));
    }
    default:
      // A registration written by hand (or by an older install) is the manifest itself.
      return std::optional<std::string>(entry);
  }
}

Result<bool> platformRemoveNativeHost(std::string_view browser, std::string_view host) {
  return remove_path(entry_path(browser, host));
}

}  // namespace kestrova::platform
