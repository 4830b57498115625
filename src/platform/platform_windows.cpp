// Windows variants of the platform functions (platform_linux.cpp holds the Linux ones).
// Winsock's headers come before windows.h, which would otherwise pull in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart so that sorting includes keeps this order)
#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/windows_text.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::platform {
namespace {

std::string env(const char* name) {
  return platformGetEnvOrEmpty(name);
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

std::optional<std::string> platformGetEnv(const std::string& name) {
  // The wide API keeps names and values independent of the process's ANSI code page.
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    // A return of 0 means either a missing variable or an empty value, and only the last error
    // tells them apart. Clearing it first keeps a stale code from an earlier call out of the test
    // below.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();  // set and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    // A 300-character value returns 301 on the first pass; the second pass has room, returns 300,
    // and the string is cut to that. It loops rather than retrying once because another thread may
    // lengthen the value in between.
    value.resize(n);  // n counts the final zero when the buffer is too small
  }
}

std::vector<std::string> platformArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  // The parameters are ignored: the UTF-16 command line still holds characters that argv's code
  // page may have lost.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return args;
  }
  // Entry 0 is the program itself, so it is skipped.
  for (int i = 1; i < count; ++i) {
    args.push_back(narrow(wide[i]));
  }
  // The array and its strings are one allocation, released by this single call.
  LocalFree(wide);
  return args;
}

std::string platformHomeDir() {
  return env("USERPROFILE");
}

std::string platformAppDataDir() {
  // An empty LOCALAPPDATA is treated like a missing one, and the profile folder is tried next.
  // With neither, the data lands in the current folder.
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) {
    return join_path({local, "Kestrova"});
  }
  if (std::string home = platformHomeDir(); !home.empty()) {
    return join_path({home, "AppData", "Local", "Kestrova"});
  }
  return ".";
}

// Same layout as the fallback in platformAppDataDir, but LOCALAPPDATA is not consulted, since it
// describes the current user and not the owner of the given home.
std::string platformAppDataDirForHome(std::string_view home) {
  return join_path({home, "AppData", "Local", "Kestrova"});
}

bool platformStdoutIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on console handles, so a pipe, a file or the null device gives
  // false. The mode itself is not used.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool platformBrowserEnvironmentHas(std::string_view name, const std::string&) {
  if (name.empty()) {
    return true;
  }
  // Programs started from the desktop take the user's and the system's environment from
  // the registry, not this console's.
  const std::wstring value_name = widen(name);
  for (auto [root, key] : {std::pair{HKEY_CURRENT_USER, L"Environment"},
                           std::pair{HKEY_LOCAL_MACHINE,
                                     L"SYSTEM\\CurrentControlSet\\Control\\Session "
                                     L"Manager\\Environment"}}) {
    DWORD size = 0;
    if (RegGetValueW(root, key, value_name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                     nullptr, &size) == ERROR_SUCCESS) {
      return true;
    }
  }
  return false;
}

std::string platformBrowserEnvironmentHint(std::string_view name) {
  // setx writes to the registry and leaves running processes as they are, hence the restart.
  return "run setx " + std::string(name) + " your-key, then restart the browser";
}

bool platformStdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool platformColourEnabled() {
  // An empty variable counts as unset; a non-empty NO_COLOR always wins.
  if (!env("NO_COLOR").empty()) {
    return false;
  }
  // Forcing wins over both TERM and redirection: the result of enabling is dropped, so piped
  // output is coloured too. The value "0" does not force anything.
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
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return fail(windows_error(GetLastError(), "locate executable"));
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    // A truncated path returns the buffer size, not the length needed, so the buffer can only grow
    // by guessing. A 300-character path fills the first 260, then fits in 520.
    buffer.resize(buffer.size() * 2);
  }
}

bool platformStderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t platformRaiseOpenFileLimit() {
  // Sockets and files are kernel handles on Windows, with no per-process limit to raise.
  return 16384;
}

MachineFacts platformMachineFacts() {
  MachineFacts facts;
  facts.os = "windows";
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  facts.architecture =
      info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64" : "amd64";
  wchar_t name[256] = {};
  // The size is in bytes, not characters: 512 for this array. If the lookup fails, facts.cpu keeps
  // its default.
  DWORD size = sizeof name;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) == ERROR_SUCCESS) {
    facts.cpu = std::string(trim_space(narrow(name)));
  }
  // Counts across all processor groups; the count in SYSTEM_INFO covers one group only, at most
  // 64.
  DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (processors > 0) {
    facts.logicalProcessors = std::to_string(processors);
  }
  facts.gpu_query_tool = "nvidia-smi.exe";
  return facts;
}

Result<int> platformFreeLoopbackPort() {
  // Winsock is started once, on the first call, even with several threads. A failure is remembered
  // too, so later calls fail without another attempt.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) {
    return fail("listen tcp 127.0.0.1:0: Windows sockets are unavailable");
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return fail(windows_error(static_cast<DWORD>(WSAGetLastError()), "listen tcp 127.0.0.1:0"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before closesocket, which may replace the last error.
    int e = WSAGetLastError();
    closesocket(s);
    return fail(windows_error(static_cast<DWORD>(e), "listen tcp 127.0.0.1:0"));
  }
  // Closed so that the caller can bind the port itself. Nothing reserves it from here on, so it
  // should be used soon.
  closesocket(s);
  return static_cast<int>(ntohs(addr.sin_port));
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
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // seconds becomes "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return std::string(stamp) + strformat("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
}

bool platformSamePath(std::string_view a, std::string_view b) {
  // Compares text only and never looks at the disk: C:\Temp equals c:\temp, but C:/Temp does not,
  // because separators are compared as they stand.
  return ascii_lower(a) == ascii_lower(b);
}

namespace {

// Guards stop_requested, which is never reset: after one console event every later wait returns at
// once.
std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_requested = false;

// Windows runs this on a thread of its own, hence the lock. Returning TRUE for Ctrl+C keeps the
// default handler from ending the process.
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
  // Call this before platformWaitForStopSignal. An event arriving between the two calls is not
  // lost, since the handler leaves it in stop_requested.
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool platformWaitForStopSignal(const Context& ctx) {
  // The callback takes the mutex so that its notification cannot fall between the waiter's check
  // of ctx.done() and its going to sleep, where it would be missed.
  Subscription on_end = ctx.on_done([] {
    std::lock_guard lock(stop_mu);
    stop_cv.notify_all();
  });
  std::unique_lock lock(stop_mu);
  stop_cv.wait(lock, [&] { return stop_requested || ctx.done(); });
  // False means that only the context ended; a stop request wins if both happened.
  return stop_requested;
}

}  // namespace kestrova::platform
