// `kestrova runtime download` and `kestrova runtime status`: the llama.cpp runtimes that
// Kestrova installs into its data folder.
#pragma once

#include <string>
#include <string_view>

#include <functional>

#include "cmd/kestrova/app.hpp"
#include "install/runtime_install.hpp"
#include "runtime/backend.hpp"

namespace kestrova::cmd {

// A runtime works when its server answers `--version` with exit status 0 within
// runtime::kRuntimeProbeLimit; otherwise why not (missing, a folder, the server's own
// error).
Result<void> runtimeExecutableHealthy(const std::string& path);

// Install options that draw each download's line and progress bar on `out`.
install::InstallOptions console_install_options(std::ostream& out);

// `runtime download` with the bundle of a backend taken from `bundle_for` (the build's
// bundle table in the program; tests give their own bundles) and the install options.
// The build's bundle of a backend, completed from the release's published metadata
// when the build carries no digests (runtime/release.hpp).
Result<runtime::RuntimeBundle> verifiable_bundle_for(std::string_view backend);

using BundleSource = std::function<Result<runtime::RuntimeBundle>(std::string_view backend)>;
Result<void> runtime_download_with(const Args& args, const BundleSource& bundle_for,
                                   const install::InstallOptions& options);

}  // namespace kestrova::cmd
