/*
 * Turns a backend word into llama-server executables that exist on disk, into the archives to
 * download, or into a reason why there are none. Discovery first gathers offers and only then
 * tests them against the file system, so the rank of a candidate is simply the order in which it
 * was offered. One of those offers comes from the record that record_runtime wrote, perhaps in an
 * earlier process; the file is all the two share. A file that discovery finds is not known to run:
 * probe_runtime learns that by starting it. No state is kept here between calls.
 */
#include "runtime/backend.hpp"

#include <cstdlib>

#include "config/paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "util/duration.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::runtime {
namespace {

// The folder of the running executable, or the current folder when it is unknown.
std::string executable_dir() {
  auto exe = platform::platformExecutablePath();
  if (!exe) {
    return absolute_path(".").value_or(".");
  }
  return dir_name(*exe);
}

// A failed stat counts as absent. Permission to execute is not looked at, so a path accepted here
// may still fail to start.
bool exists_not_folder(const std::string& path) {
  auto info = platform::stat_path(path);
  return info && info->kind != platform::FileKind::missing &&
         info->kind != platform::FileKind::directory;
}

// For cuda this reads KESTROVA_LLAMA_SERVER_CUDA. The value is trimmed, so a variable that holds
// only blanks counts as unset.
std::string backend_env(BackendMode backend) {
  const std::string value =
      platform::platformGetEnvOrEmpty("KESTROVA_LLAMA_SERVER_" + ascii_upper(to_string(backend)));
  return std::string(trim_space(value));
}

}  // namespace

Result<BackendMode> ParseBackendMode(std::string_view text) {
  const std::string word = ascii_lower(trim_space(text));
  if (word.empty() || word == "auto") {
    return BackendMode::automatic;
  }
  if (word == "cpu") {
    return BackendMode::cpu;
  }
  if (word == "cuda") {
    return BackendMode::cuda;
  }
  if (word == "metal") {
    return fail("Metal runtime is supported on macOS only");
  }
  // Quotes the text as it was typed, not the trimmed and lowered word.
  return fail("unsupported backend " + quote(text) + "; use auto, cpu, or cuda");
}

// The build is part of the path (b10240/cuda below the runtime folder), so after a change of
// kRuntimeBuild an installation of the former build is no longer found here.
std::string RuntimeInstallDir(BackendMode backend) {
  return join_path({config::RuntimeDir(), kRuntimeBuild, to_string(backend)});
}

std::string RuntimeExecutablePath(BackendMode backend) {
  return join_path({RuntimeInstallDir(backend), platformServerExecutableName()});
}

namespace {

std::string recorded_runtime_path() {
  return join_path({config::RuntimeDir(), "recorded.json"});
}

}  // namespace

// Pass cpu or cuda and an absolute path: nothing is checked on writing, and recorded_runtime reads
// any other record as none at all.
Result<void> record_runtime(const RuntimeCandidate& runtime) {
  if (auto made = platform::create_directories(config::RuntimeDir()); !made) {
    return made;
  }
  JsonWriter out(2);
  out.begin_object()
      .field("backend", to_string(runtime.Backend))
      .field("path", runtime.Path)
      .end_object();
  return platform::write_file_atomically(recorded_runtime_path(), out.take() + "\n", 0644);
}

std::optional<RuntimeCandidate> recorded_runtime() {
  auto text = platform::read_regular_file(recorded_runtime_path(), 1 << 16);
  if (!text) {
    return std::nullopt;
  }
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const Json* backend = find_member(*parsed, "backend");
  const Json* path = find_member(*parsed, "path");
  // A relative path would mean another file in a process with another current folder, so it is
  // refused.
  if (backend == nullptr || path == nullptr || !backend->is_string() || !path->is_string() ||
      !is_absolute_path(path->get<std::string>())) {
    return std::nullopt;
  }
  auto mode = ParseBackendMode(backend->get<std::string>());
  // ParseBackendMode also takes "auto" and an empty word, but a candidate has to name the one
  // backend it runs.
  if (!mode || *mode == BackendMode::automatic) {
    return std::nullopt;
  }
  return RuntimeCandidate{*mode, path->get<std::string>()};
}

Result<std::vector<RuntimeCandidate>> DiscoverRuntimeCandidates(BackendMode mode,
                                                                DiscoveryScope scope) {
  const std::string_view server = platformServerExecutableName();
  std::vector<std::pair<BackendMode, std::string>> offers;
  const std::vector<BackendMode> backends =
      mode == BackendMode::automatic ? std::vector<BackendMode>{BackendMode::cuda, BackendMode::cpu}
                                     : std::vector<BackendMode>{mode};
  const bool this_process = scope == DiscoveryScope::this_process;
  const std::optional<RuntimeCandidate> recorded = recorded_runtime();
  for (const BackendMode backend : backends) {
    // A named path replaces the other offers of this loop even when no file is there. With the
    // cuda variable set to a missing file, "auto" goes on to the CPU offers, while "cuda" ends in
    // the error below.
    if (std::string named = this_process ? backend_env(backend) : ""; !named.empty()) {
      offers.emplace_back(backend, named);
      continue;
    }
    offers.emplace_back(backend, RuntimeExecutablePath(backend));
    offers.emplace_back(backend,
                        join_path({executable_dir(), "runtime", to_string(backend), server}));
    if (recorded && recorded->Backend == backend) {
      offers.emplace_back(backend, recorded->Path);
    }
  }
  // Stands after the loop so that the search path ranks last. Whatever is found there is taken for
  // a CPU build, which is why "cuda" does not look.
  if (mode == BackendMode::automatic || mode == BackendMode::cpu) {
    const std::string search_path = this_process ? platform::platformGetEnvOrEmpty("PATH")
                                                 : platform::platformSystemSearchPath();
    if (auto found = platform::platformLookPathIn(std::string(server), search_path)) {
      offers.emplace_back(BackendMode::cpu, *found);
    }
  }
  std::vector<RuntimeCandidate> candidates;
  for (auto& [backend, path] : offers) {
    if (path.empty()) {
      continue;
    }
    // Makes a relative path from a variable absolute, as RuntimeCandidate promises, before it is
    // tested and compared.
    auto absolute = absolute_path(path);
    if (!absolute || !exists_not_folder(*absolute)) {
      continue;
    }
    bool duplicate = false;
    // The first offer of a file wins, whatever its backend: if both variables name one executable,
    // "auto" lists it once, as cuda. A recorded path that is also the data folder's installation
    // is likewise kept only once.
    for (const RuntimeCandidate& seen : candidates) {
      duplicate = duplicate || platform::platformSamePath(seen.Path, *absolute);
    }
    if (!duplicate) {
      candidates.push_back({backend, *absolute});
    }
  }
  if (candidates.empty()) {
    if (mode == BackendMode::automatic) {
      return fail(
          "no llama-server runtime is installed; run kestrova runtime download (or kestrova "
          "setup)");
    }
    const std::string word(to_string(mode));
    return fail("no " + ascii_upper(word) +
                " llama-server runtime is installed; run kestrova runtime download --backend " +
                word);
  }
  return candidates;
}

BackendMode PreferredBackend() {
  return platformPreferredBackend();
}

// The caller settles "auto" first, for example with PreferredBackend. The platform's table is
// copied into strings that the bundle owns.
Result<RuntimeBundle> RuntimeBundleForBackend(BackendMode backend) {
  if (backend == BackendMode::automatic) {
    return fail("runtime download requires cpu or cuda backend");
  }
  auto assets = platformRuntimeBundle(backend);
  if (!assets) {
    return fail(assets.error());
  }
  RuntimeBundle bundle{std::string(kRuntimeBuild), backend, {}};
  for (const RuntimeAssetData& asset : *assets) {
    std::string url;
    // Without a release address the URL stays empty instead of becoming "/name", so that
    // verified_download_possible can tell that it is missing.
    if (!kRuntimeReleaseURL.empty()) {
      url = std::string(kRuntimeReleaseURL) + "/" + std::string(asset.name);
    }
    bundle.Assets.push_back(
        {std::string(asset.name), url, std::string(asset.sha256), asset.size_bytes});
  }
  return bundle;
}

// Stops at the first asset that lacks something, the checksum before the address. Only their
// presence is tested, not their form, and a bundle without assets passes.
Result<void> verified_download_possible(const RuntimeBundle& bundle) {
  for (const RuntimeAsset& asset : bundle.Assets) {
    if (trim_space(asset.SHA256).empty()) {
      return fail("runtime asset " + asset.Name + " has no published checksum in this build");
    }
    if (trim_space(asset.URL).empty()) {
      return fail("runtime asset " + asset.Name + " has no download address in this build");
    }
  }
  return {};
}

Result<std::string> resolveExecutable(const std::string& name) {
  auto found = platform::platformLookPath(name);
  if (found) {
    return *found;
  }
  if (!found.error().is(ErrorKind::not_found)) {
    return fail(found.error());  // there, but it cannot be run
  }
  // Both spellings are accepted on either system, but the folders are searched for this platform's
  // own file name.
  if (name == "llama-server" || name == "llama-server.exe") {
    const std::string_view server = platformServerExecutableName();
    auto exe = platform::platformExecutablePath();
    if (exe) {
      const std::string dir = dir_name(*exe);
      // The first existing file wins, and here cpu comes before cuda, the reverse of discovery
      // under "auto".
      for (const std::string& candidate :
           {join_path({dir, "runtime", "cpu", server}), join_path({dir, "runtime", "cuda", server}),
            join_path({dir, "runtime", server}), join_path({dir, server})}) {
        if (exists_not_folder(candidate)) {
          return candidate;
        }
      }
    }
    return fail(std::string(server) + " not found; reinstall Kestrova or provide a runtime path");
  }
  return fail(name + " not found");
}

Result<std::string> probe_runtime(const Context& ctx, const std::string& executable,
                                  Duration limit) {
  Context limited = ctx.with_timeout(limit);
  platform::ProgramRun run = platform::run_program(executable, {"--version"}, limited);
  // Must be read before the cancel below, which ends `limited` too and would make every failure
  // look like a timeout. When the caller's own context has ended, that is not counted as a timeout
  // either.
  const bool timed_out = !ctx.done() && limited.done();
  limited.cancel();
  if (!run.exit) {
    if (timed_out) {
      return fail(executable + " did not answer --version within " + format_duration(limit));
    }
    // Hands on the context's own error, so that a caller can tell its cancellation from a runtime
    // that does not work.
    if (auto ended = ctx.err()) {
      return fail(*ended);
    }
    // The server's own words say most: a missing library, an unsupported processor.
    std::string said(trim_space(run.output));
    // Keeps the message short: of 1000 bytes of output the first 400 are kept, followed by three
    // dots.
    if (said.size() > 400) {
      said = said.substr(0, 400) + "...";
    }
    std::string message = run.exit.error().message();
    if (!said.empty()) {
      message += ": " + said;
    }
    return fail(Error::with_cause(message, run.exit.error()));
  }
  return std::string(trim_space(run.output));
}

}  // namespace kestrova::runtime
