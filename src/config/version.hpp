// Versions of this program and of the translation API it speaks: what every unit may
// name (messages, records, the User-Agent of downloads).
#pragma once

#include <string_view>

namespace kestrova {

// Set when the program is built (KESTROVA_HELPER_VERSION).
inline constexpr std::string_view HelperVersion = KESTROVA_HELPER_VERSION;
inline constexpr std::string_view APIVersion = "1";

}  // namespace kestrova
