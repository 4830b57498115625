// The saved model selection, whatever a user or a failing disk left in the file.
#include <cstdint>
#include <string_view>

#include "store/model_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto manifest = kestrova::store::loadManifest();
  if (!manifest) {
    __builtin_trap();  // the built-in catalog must always parse
  }
  std::string channel = kestrova::store::parse_model_selection(
      *manifest, std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest->Entry(channel) == nullptr) {
    __builtin_trap();  // the answer is always a channel the catalog has
  }
  return 0;
}
