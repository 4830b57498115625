#include <windows.h>

#include "platform/registration.hpp"
#include "platform/windows_text.hpp"

namespace kestrova::platform {
namespace {

std::string key_path(std::string_view browser, std::string_view host) {
  return platformBrowserRegistryRoot(browser) + "\\" + std::string(host);
}

Error registry_error(std::string_view operation, LSTATUS status) {
  return Error(std::string(operation) + ": " + windows_error_text(static_cast<DWORD>(status)));
}

}  // namespace

std::string platformBrowserRegistryRoot(std::string_view browser) {
  if (browser == "chromium") {
    return "Software\\Chromium\\NativeMessagingHosts";
  }
  if (browser == "edge") {
    return "Software\\Microsoft\\Edge\\NativeMessagingHosts";
  }
  return "Software\\Google\\Chrome\\NativeMessagingHosts";
}

Result<void> platformRegisterNativeHost(std::string_view browser, std::string_view host,
                                        const std::string& manifest_path) {
  HKEY key = nullptr;
  std::wstring path = widen(key_path(browser, host));
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return fail(Error::wrap("register native messaging host",
                            registry_error("create key " + key_path(browser, host), status)));
  }
  std::wstring value = widen(manifest_path);
  status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return fail(
        Error::wrap("write native messaging registry value", registry_error("set value", status)));
  }
  return {};
}

Result<std::optional<std::string>> platformRegisteredManifest(std::string_view browser,
                                                              std::string_view host) {
  HKEY key = nullptr;
  std::wstring path = widen(key_path(browser, host));
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    return std::optional<std::string>();
  }
  if (status != ERROR_SUCCESS) {
    return fail(registry_error("open key " + key_path(browser, host), status));
  }
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (status == ERROR_SUCCESS) {
    status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                              &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return fail(registry_error("read value of " + key_path(browser, host), status));
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return fail("read value of " + key_path(browser, host) + ": not a string");
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return std::optional<std::string>(narrow(value));
}

Result<bool> platformRemoveNativeHost(std::string_view browser, std::string_view host) {
  std::wstring path = widen(key_path(browser, host));
  LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
  if (status == ERROR_FILE_NOT_FOUND) {
    return false;
  }
  if (status != ERROR_SUCCESS) {
    return fail(registry_error("delete key " + key_path(browser, host), status));
  }
  return true;
}

}  // namespace kestrova::platform
