// The llama.cpp runtime archives of release b10240, per platform and backend: the one
// place that holds their names, SHA-256 digests and sizes. A release build fills in
// the published digests; an asset without a digest is never installed. The download
// address is the build setting KESTROVA_RUNTIME_RELEASE_URL.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::runtime {

struct RuntimeAssetData {
  std::string_view name;
  std::string_view sha256;
  std::int64_t size_bytes;
};

inline constexpr RuntimeAssetData kWindowsCpuAssets[] = {
    {"llama-b10240-bin-win-cpu-x64.zip", "", 18383307},
};
inline constexpr RuntimeAssetData kWindowsCudaAssets[] = {
    {"llama-b10240-bin-win-cuda-12.4-x64.zip", "", 250480686},
    {"cudart-llama-bin-win-cuda-12.4-x64.zip", "", 391443627},
};
inline constexpr RuntimeAssetData kLinuxCpuAssets[] = {
    {"llama-b10240-bin-ubuntu-x64.tar.gz", "", 0},
};

inline constexpr std::string_view kRuntimeReleaseURL = KESTROVA_RUNTIME_RELEASE_URL;

}  // namespace kestrova::runtime
