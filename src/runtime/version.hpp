// Versions of this program and of the translation API it speaks.
#pragma once

#include <string_view>

namespace kestrova::runtime {

// Set when the program is built (KESTROVA_HELPER_VERSION).
inline constexpr std::string_view HelperVersion = KESTROVA_HELPER_VERSION;
inline constexpr std::string_view APIVersion = "1";

}  // namespace kestrova::runtime
