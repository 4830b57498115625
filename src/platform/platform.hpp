// What differs between operating systems, behind one set of functions. The rest of
// the program never tests the operating system itself. Linux is built; the Windows
// variants live in the *_windows.cpp files beside the Linux ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::platform {

// An environment variable's value in UTF-8, or nullopt when it is not set. On Windows
// the environment is read in UTF-16, never through the ANSI code page, so a user name
// that is not ASCII survives.
std::optional<std::string> platformGetEnv(const std::string& name);
// The same with an unset variable read as empty.
inline std::string platformGetEnvOrEmpty(const std::string& name) {
  return platformGetEnv(name).value_or(std::string());
}

// The program's arguments after its name, in UTF-8: `argv` on Linux; on Windows the
// wide command line, split as the C runtime splits it (argv would have been converted
// through the ANSI code page).
std::vector<std::string> platformArguments(int argc, char** argv);

// The user's home folder (HOME on Linux, USERPROFILE on Windows); empty when unknown.
std::string platformHomeDir();

// The per-user data folder: on Linux $XDG_DATA_HOME/kestrova, else
// $HOME/.local/share/kestrova, else "."; on Windows LOCALAPPDATA\Kestrova, else
// %USERPROFILE%\AppData\Local\Kestrova, else ".". Reads the environment on every call.
std::string platformAppDataDir();
// The data folder below an explicit home folder (never consults XDG_DATA_HOME or
// LOCALAPPDATA). `home` is not blank.
std::string platformAppDataDirForHome(std::string_view home);

// Whether standard output is a terminal.
bool platformStdoutIsTerminal();
// Whether a browser started from the desktop passes the environment variable on to the
// programs it starts: it is set where sessions take their environment from (Windows:
// the user's or the system's environment in the registry; Linux: /etc/environment,
// ~/.config/environment.d/*.conf, ~/.pam_environment or an export in ~/.profile), not
// only in this shell. `home` is the user's home folder.
bool platformBrowserEnvironmentHas(std::string_view name, const std::string& home);
// The file and line that make the variable part of the desktop's environment, for a
// hint ("~/.config/environment.d/kestrova.conf", "NAME=your key"), or the command that
// does it (Windows: "setx NAME your-key").
std::string platformBrowserEnvironmentHint(std::string_view name);

// Whether standard input is a terminal (someone can answer a question).
bool platformStdinIsTerminal();
// Whether console output may use colour: standard output is a terminal, TERM is not
// "dumb" and NO_COLOR is empty or unset; a non-empty CLICOLOR_FORCE other than "0"
// forces it on, and a non-empty NO_COLOR always wins. On Windows this also switches
// the console to virtual-terminal mode.
bool platformColourEnabled();

// Absolute path of the running executable.
Result<std::string> platformExecutablePath();

// A TCP port that is free on 127.0.0.1 at this moment (the system picks it; nothing
// holds it afterwards).
Result<int> platformFreeLoopbackPort();

// Facts about this machine for benchmark reports.
struct MachineFacts {
  std::string os;                 // "linux", "windows"
  std::string architecture;       // "amd64", "arm64"
  std::string cpu;                // the processor's name; empty when unknown
  std::string logicalProcessors;  // the number online, as text; empty when unknown
  std::string gpu_query_tool;     // "nvidia-smi" ("nvidia-smi.exe" on Windows)
};
MachineFacts platformMachineFacts();

// Raises the number of files the process may have open to the most allowed, and
// returns that number.
std::size_t platformRaiseOpenFileLimit();

// Gives memory that the allocator holds free back to the system (after a burst of
// work, so that the process returns to its idle size).
void platformReleaseFreeMemory();

// Whether standard error is a terminal (progress lines are drawn only then).
bool platformStderrIsTerminal();

// Local time in RFC 3339 form with seconds and the zone offset ("Z" for UTC).
std::string platformLocalTimeRFC3339(std::chrono::system_clock::time_point when);

// Whether two cleaned absolute paths name the same file path (exact on Linux,
// ignoring letter case on Windows).
bool platformSamePath(std::string_view a, std::string_view b);

// Keeps the stop requests (SIGINT and SIGTERM; Ctrl+C and Ctrl+Break on Windows) from
// ending the process, so that a thread can wait for them with
// platformWaitForStopSignal. Call before any thread is started.
void platformBlockStopSignals();
// Blocks until the user asks the process to stop (true) or the context ends (false).
bool platformWaitForStopSignal(const Context& ctx);

// Makes a write to a closed pipe or socket fail with an error instead of ending the
// process (SIGPIPE on Linux; nothing to do on Windows).
void platformIgnoreBrokenPipe();

}  // namespace kestrova::platform
