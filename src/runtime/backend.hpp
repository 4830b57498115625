// Which llama.cpp runtimes exist and where: backend words, the helper's own
// installations in the data folder, discovery of usable llama-server executables in
// order of preference, the runtime bundles to download, and executable lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/contract.hpp"
#include "runtime/runtime_assets.hpp"

namespace kestrova::runtime {

// The llama.cpp release this helper is made for.
inline constexpr std::string_view kRuntimeBuild = "b10240";

struct RuntimeCandidate {
  BackendMode Backend = BackendMode::cpu;  // cpu or cuda
  std::string Path;                        // absolute
};

struct RuntimeAsset {
  std::string Name;
  std::string URL;
  std::string SHA256;  // 64 lowercase hexadecimal digits; empty when this build has none
  std::int64_t SizeBytes = 0;
};

struct RuntimeBundle {
  std::string Version;
  BackendMode Backend = BackendMode::cpu;  // cpu or cuda
  std::vector<RuntimeAsset> Assets;
};

// "auto", "cpu" or "cuda" from user input (trimmed, any case; empty means "auto"); "metal"
// is said to be for macOS only.
Result<BackendMode> ParseBackendMode(std::string_view text);

// Where discovery looks.
enum class DiscoveryScope {
  // Everything this process sees: the KESTROVA_LLAMA_SERVER_<BACKEND> variables and
  // this process's PATH.
  this_process,
  // What a native host that a browser starts can rely on: no variable or PATH of a
  // shell, only the system's search path (platformSystemSearchPath).
  browser_host,
};

// The usable executables for a backend word, in order of preference (never empty on
// success): for "auto" the CUDA ones, then the CPU ones. Per backend: the variable
// KESTROVA_LLAMA_SERVER_<BACKEND> (which hides the rest of that backend), the data
// folder's installation, "runtime/<backend>/" beside the program, the runtime that
// `setup` recorded; then, for CPU, llama-server on the search path.
Result<std::vector<RuntimeCandidate>> DiscoverRuntimeCandidates(
    BackendMode mode, DiscoveryScope scope = DiscoveryScope::this_process);

// The runtime `setup` found and recorded ("runtime/recorded.json" in the data folder),
// so that a native host started by a browser finds it without the variables and PATH
// of the shell that ran setup. Written atomically.
Result<void> record_runtime(const RuntimeCandidate& runtime);
// The recorded runtime, or nullopt when none is recorded (or the record is unreadable).
std::optional<RuntimeCandidate> recorded_runtime();

// The backend to download when the user leaves the choice to the helper.
BackendMode PreferredBackend();

Result<RuntimeBundle> RuntimeBundleForBackend(BackendMode backend);

// Whether this build can download the bundle and verify it: every asset has a download
// address and a published SHA-256 digest ("runtime asset %s has no published checksum
// in this build", "runtime asset %s has no download address in this build").
Result<void> verified_download_possible(const RuntimeBundle& bundle);

// The data folder's installation of a backend and its executable (nothing is touched).
std::string RuntimeInstallDir(BackendMode backend);
std::string RuntimeExecutablePath(BackendMode backend);

// An executable to start for a name or path: found as the system finds programs, or,
// for the server's own name, in the runtime folders next to the helper.
Result<std::string> resolveExecutable(const std::string& name);

// How long a runtime may take to answer `--version`.
inline constexpr Duration kRuntimeProbeLimit = std::chrono::seconds(10);

// Runs `EXECUTABLE --version` (killed, with whatever it started, when the limit passes
// or the context ends). Its output, trimmed, when it exits with status 0; otherwise
// why not, with the server's own words ("exit status 127: error while loading shared
// libraries: ...", "did not answer --version within 10s").
Result<std::string> probe_runtime(const Context& ctx, const std::string& executable,
                                  Duration limit = kRuntimeProbeLimit);

// The operating system's part, in backend_linux.cpp and backend_windows.cpp:
// the server's file name ("llama-server", "llama-server.exe"), the backend to prefer
// for a download, the archives of a backend's bundle (or why there are none), and how
// the usage describes `runtime download`.
std::string_view platformServerExecutableName();
std::string_view platformRuntimeDownloadDescription();
// Whether `setup` first looks for a working runtime (environment variable, next to the
// program, search path, data folder) and downloads only when there is none (Linux), or
// always runs `runtime download` (Windows).
bool platformSetupUsesInstalledRuntime();
// Whether an archive whose only top-level entry is a folder installs that folder's
// content (the Linux archives are made that way).
bool platformFlattenSingleTopFolder();
BackendMode platformPreferredBackend();
Result<std::span<const RuntimeAssetData>> platformRuntimeBundle(BackendMode backend);

}  // namespace kestrova::runtime
