// The model catalog parser, on any text a build could embed.
#include <cstdint>
#include <string_view>

#include "model/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest =
      kestrova::model::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest) {
    (void)manifest->Entry("stable");
  }
  return 0;
}
