// Windows variants of the platform functions. Not built yet: kept in step with
// platform_linux.cpp so that a Windows build needs only a toolchain.
#include <windows.h>

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Lets the console interpret colour sequences; false when standard output is no console.
bool enable_virtual_terminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) == 0) {
    return false;
  }
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

std::string platformHomeDir() {
  return env("USERPROFILE");
}

std::string platformAppDataDir() {
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) {
    return join_path({local, "Kestrova"});
  }
  if (std::string home = platformHomeDir(); !home.empty()) {
    return join_path({home, "AppData", "Local", "Kestrova"});
  }
  return ".";
}

std::string platformAppDataDirForHome(std::string_view home) {
  return join_path({home, "AppData", "Local", "Kestrova"});
}

bool platformStdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool platformColourEnabled() {
  // An empty variable counts as unset; a non-empty NO_COLOR always wins.
  if (!env("NO_COLOR").empty()) {
    return false;
  }
  if (std::string force = env("CLICOLOR_FORCE"); !force.empty() && force != "0") {
    (void)enable_virtual_terminal();
    return true;
  }
  if (env("TERM") == "dumb") {
    return false;
  }
  return enable_virtual_terminal();
}

Result<std::string> platformExecutablePath() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  if (n == 0 || n == MAX_PATH) {
    return fail("locate executable: GetModuleFileName failed");
  }
  return std::string(buf, n);
}

std::string platformLocalTimeRFC3339(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_s(&local, &seconds);
  struct tm utc {};
  gmtime_s(&utc, &seconds);
  long offset = static_cast<long>(difftime(mktime(&local), mktime(&utc)));
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  if (offset == 0) {
    return std::string(stamp) + "Z";
  }
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return std::string(stamp) + strformat("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
}

bool platformSamePath(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

namespace {

std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_requested = false;

BOOL WINAPI on_console_event(DWORD) {
  {
    std::lock_guard lock(stop_mu);
    stop_requested = true;
  }
  stop_cv.notify_all();
  return TRUE;
}

}  // namespace

void platformIgnoreBrokenPipe() {}

void platformReleaseFreeMemory() {
  _heapmin();
}

void platformBlockStopSignals() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void platformWaitForStopSignal() {
  std::unique_lock lock(stop_mu);
  stop_cv.wait(lock, [] { return stop_requested; });
}

}  // namespace kestrova::platform
