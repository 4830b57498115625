// Windows facts of the llama.cpp runtime: the server's file name, the CPU and CUDA
// bundles, and CUDA preferred where nvidia-smi runs. Not built yet.
#include "platform/process.hpp"
#include "runtime/backend.hpp"
#include "util/text.hpp"

namespace kestrova::runtime {

std::string_view platformServerExecutableName() {
  return "llama-server.exe";
}

bool platformSetupUsesInstalledRuntime() {
  return false;
}

bool platformFlattenSingleTopFolder() {
  return false;
}

std::string_view platformRuntimeDownloadDescription() {
  return "Download the Windows CPU or CUDA runtime";
}

BackendMode platformPreferredBackend() {
  auto tool = platform::platformLookPath("nvidia-smi.exe");
  if (!tool) {
    return BackendMode::cpu;
  }
  // nvidia-smi can hang on a driver in trouble: that counts as no usable GPU.
  Context limited = Context::background().with_timeout(std::chrono::seconds(10));
  platform::ProgramRun run = platform::run_program(*tool, {"-L"}, limited);
  limited.cancel();
  return run.exit ? BackendMode::cuda : BackendMode::cpu;
}

Result<std::span<const RuntimeAssetData>> platformRuntimeBundle(BackendMode backend) {
  if (backend == BackendMode::cpu) {
    return std::span<const RuntimeAssetData>(kWindowsCpuAssets);
  }
  if (backend == BackendMode::cuda) {
    return std::span<const RuntimeAssetData>(kWindowsCudaAssets);
  }
  return fail("unsupported Windows runtime backend " + quote(to_string(backend)));
}

}  // namespace kestrova::runtime
