// The translation request as the HTTP API and the native host decode it: JSON text,
// the fields, then the size and identifier checks.
#include <cstdint>
#include <string_view>

#include "runtime/contract.hpp"
#include "runtime/decode.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = kestrova::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fields || !fields->is_object()) {
    return 0;
  }
  auto decoded = kestrova::runtime::DecodeTranslate(*fields, 3);
  if (decoded) {
    (void)kestrova::runtime::ValidateTextSize(decoded->request, 4096);
    (void)kestrova::runtime::validate_identifiers(decoded->request);
  }
  return 0;
}
