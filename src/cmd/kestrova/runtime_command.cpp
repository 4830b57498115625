/*
 * Downloads a llama.cpp runtime for one backend and reports on the runtimes that can be found. A
 * download turns the flags into one backend, the backend into a bundle and the bundle into an
 * installation; the same health probe runs before it, to skip needless work, and after it, to
 * refuse a runtime that does not start. Where the bundle comes from and how progress is drawn are
 * passed in, so setup can run the same download with a bundle it already holds. The status report
 * applies that probe to what discovery finds for CPU and CUDA.
 */
#include "cmd/kestrova/runtime_command.hpp"

#include <memory>

#include "install/release.hpp"
#include "install/runtime_install.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runtime/backend.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

namespace {
// Bounds only the reading of release metadata; the installation itself runs under a plain
// background context without this limit.
constexpr Duration kMetadataLimit = std::chrono::seconds(30);
}  // namespace

Result<void> runtimeExecutableHealthy(const std::string& path) {
  auto info = platform::stat_path(path);
  if (!info) {
    return fail(info.error());
  }
  // A missing path arrives as a successful stat with its own kind, so it is turned into a
  // not_found error here, before anything is run.
  if (info->kind == platform::FileKind::missing) {
    return fail(Error(path + " does not exist", ErrorKind::not_found));
  }
  if (info->kind == platform::FileKind::directory) {
    return fail(path + " is a folder");
  }
  auto probed = runtime::probe_runtime(Context::background(), path);
  if (!probed) {
    return fail(probed.error());
  }
  return {};
}

// The three callbacks share one slot for the current progress line, which is why it is a shared
// pointer to a unique pointer: each asset replaces the line in the slot and the other callbacks
// see the new one. `out` is captured by reference and must outlive the returned options.
install::InstallOptions console_install_options(std::ostream& out) {
  auto line = std::make_shared<std::unique_ptr<ui::ProgressLine>>();
  install::InstallOptions options;
  options.downloading = [&out, line](const runtime::RuntimeAsset& asset) {
    out << "  Downloading " << ui::Bold(asset.Name) << "  "
        << ui::Dim("(" + format_bytes(asset.SizeBytes) + ")") << '\n';
    *line = std::make_unique<ui::ProgressLine>(&out);
  };
  options.progress = [line](const transfer::Progress& p) {
    // The slot stays null until the first download is announced, so progress reported earlier is
    // dropped.
    if (*line) {
      (*line)->Update(p.done, p.total, p.finished);
    }
  };
  options.downloaded = [line] {
    if (*line) {
      (*line)->end();
    }
  };
  return options;
}

Result<runtime::RuntimeBundle> verifiable_bundle_for(std::string_view backend) {
  auto mode = runtime::ParseBackendMode(backend);
  if (!mode) {
    return fail(mode.error());
  }
  auto bundle = runtime::RuntimeBundleForBackend(*mode);
  if (!bundle) {
    return bundle;
  }
  // A bundle that can already be verified needs no network access and is returned as it is.
  if (runtime::verified_download_possible(*bundle)) {
    return bundle;
  }
  // Flushed by endl because the request that follows can block for up to 30 seconds, and the user
  // should see why.
  ui::output() << "  Reading the llama.cpp " << bundle->Version << " release's digests..."
               << std::endl;
  return install::verifiable_runtime_bundle(Context::background().with_timeout(kMetadataLimit),
                                            std::move(*bundle));
}

Result<void> runtimeDownload(const Args& args) {
  return runtime_download_with(args, verifiable_bundle_for, console_install_options(ui::output()));
}

Result<void> runtime_download_with(const Args& args, const BundleSource& bundle_for,
                                   const install::InstallOptions& options) {
  // The flag references point at values that parseFlags fills in, so they are read only after it
  // succeeds.
  FlagSet flags("runtime download");
  const std::string& backend_option =
      flags.add_string("backend", "cpu", "runtime backend: cpu or cuda");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto mode = runtime::ParseBackendMode(backend_option);
  if (!mode) {
    return fail(mode.error());
  }
  // "auto" is resolved to one concrete backend here, so that the bundle, the folder, the
  // executable and the messages below all speak of the same one.
  const runtime::BackendMode chosen =
      *mode == runtime::BackendMode::automatic ? runtime::PreferredBackend() : *mode;
  const std::string backend(runtime::to_string(chosen));
  auto bundle = bundle_for(backend);
  if (!bundle) {
    return fail(bundle.error());
  }
  const std::string install_dir = runtime::RuntimeInstallDir(chosen);
  const std::string executable = runtime::RuntimeExecutablePath(chosen);
  // Every probe failure (missing, a folder, a server that does not answer) leads on to the
  // installation, and its reason is dropped.
  if (runtimeExecutableHealthy(executable)) {
    ui::output() << ui::OK("\u2713 " + ascii_upper(backend) + " runtime already installed") << '\n';
    ui::PrintRow("File", ui::CompactPath(executable));
    return {};
  }
  if (auto installed = install::installRuntimeBundle(Context::background(), bundle->Version,
                                                     runtime::to_string(bundle->Backend),
                                                     bundle->Assets, install_dir, options);
      !installed) {
    return installed;
  }
  // Unpacked files are not yet success: the new executable must answer the probe too, or the
  // command fails with the probe's error inside its own.
  if (auto healthy = runtimeExecutableHealthy(executable); !healthy) {
    return fail(
        Error::wrap("installed " + backend + " runtime failed its startup probe", healthy.error()));
  }
  ui::output() << ui::OK("\u2713 " + ascii_upper(backend) + " runtime ready") << '\n';
  ui::PrintRow("Version", bundle->Version);
  ui::PrintRow("File", ui::CompactPath(executable));
  return {};
}

Result<void> runtimeStatus(const Args& args) {
  FlagSet flags("runtime status");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // Healthy implies Installed. Path is filled in even when nothing was found, so the report can
  // still show where a download would go.
  struct BackendStatus {
    std::string Backend;
    bool Installed = false;
    bool Healthy = false;
    std::string Path;
  };
  std::vector<BackendStatus> records;
  for (const runtime::BackendMode backend :
       {runtime::BackendMode::cpu, runtime::BackendMode::cuda}) {
    // What the browser's helper would run: a downloaded bundle, one beside the program,
    // the one setup recorded, or (CPU) one on the system's search path.
    BackendStatus record{std::string(runtime::to_string(backend)), false, false,
                         runtime::RuntimeExecutablePath(backend)};
    // A failed discovery counts as nothing found: the record keeps its default path and the report
    // goes on to the next backend.
    if (auto found =
            runtime::DiscoverRuntimeCandidates(backend, runtime::DiscoveryScope::browser_host)) {
      for (const runtime::RuntimeCandidate& candidate : *found) {
        // The list may hold candidates of another backend; the first match in discovery's order
        // wins and later ones are not tried, even if this one proves unhealthy.
        if (candidate.Backend == backend) {
          record.Path = candidate.Path;
          record.Installed = true;
          break;
        }
      }
    }
    // The && keeps the probe from starting a process for a backend that was not found.
    record.Healthy = record.Installed && runtimeExecutableHealthy(record.Path).has_value();
    records.push_back(std::move(record));
  }
  auto write_json = [&](JsonWriter& out) {
    out.begin_array();
    for (const BackendStatus& record : records) {
      out.begin_object()
          .field("backend", record.Backend)
          .field("installed", record.Installed)
          .field("healthy", record.Healthy)
          .field("path", record.Path)
          .end_object();
    }
    out.end_array();
  };
  auto print_human = [&] {
    for (const BackendStatus& record : records) {
      // Healthy is tested first because a healthy record is also installed. Installed without
      // healthy shows "unhealthy"; neither shows "not installed".
      std::string state = record.Healthy     ? ui::OK("\u2713 ready")
                          : record.Installed ? ui::Fail("\u2717 unhealthy")
                                             : ui::Fail("\u2717 not installed");
      ui::PrintRow(ascii_upper(record.Backend), state);
      ui::PrintHint(ui::CompactPath(record.Path));
    }
  };
  return emit_report(json, write_json, print_human, true, "");
}

}  // namespace kestrova::cmd
