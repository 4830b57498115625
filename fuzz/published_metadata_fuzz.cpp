// What servers and users name from outside: a runtime release's published metadata
// (its asset listing, digests and addresses), the same bytes as a web address and as a
// Hugging Face model reference.
#include <cstdint>
#include <string_view>

#include "install/release.hpp"
#include "store/hub.hpp"
#include "util/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrova::runtime::RuntimeBundle bundle{"b10240",
                                          kestrova::runtime::BackendMode::cpu,
                                          {{"llama-b10240-bin-ubuntu-x64.tar.gz", "", "", 0}}};
  auto completed = kestrova::install::complete_bundle_from_metadata(bundle, text);
  if (completed && !kestrova::runtime::verified_download_possible(*completed)) {
    __builtin_trap();  // a completed bundle always has a digest and an address
  }
  (void)kestrova::parse_url(text);
  (void)kestrova::require_trusted_url(text, "address");
  (void)kestrova::store::parse_hub_reference(text);
  return 0;
}
