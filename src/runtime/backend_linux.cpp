// Linux facts of the llama.cpp runtime: the server's file name, the one published
// (CPU) bundle, and the preferred backend (llama.cpp publishes no Linux CUDA build).
#include "runtime/backend.hpp"
#include "util/text.hpp"

namespace kestrova::runtime {

std::string_view platformServerExecutableName() {
  return "llama-server";
}

bool platformSetupUsesInstalledRuntime() {
  return true;
}

bool platformFlattenSingleTopFolder() {
  return true;
}

std::string_view platformRuntimeDownloadDescription() {
  return "Download the llama.cpp CPU runtime";
}

BackendMode platformPreferredBackend() {
  return BackendMode::cpu;
}

Result<std::span<const RuntimeAssetData>> platformRuntimeBundle(BackendMode backend) {
  if (backend == BackendMode::cpu) {
    return std::span<const RuntimeAssetData>(kLinuxCpuAssets);
  }
  if (backend == BackendMode::cuda) {
    return fail("no cuda runtime bundle is published for this platform");
  }
  return fail("unsupported Linux runtime backend " + quote(to_string(backend)));
}

}  // namespace kestrova::runtime
