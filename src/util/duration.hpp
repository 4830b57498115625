// Durations in the notation users type and read: a sequence of decimal numbers with
// units, largest first when printed ("1m30s", "1.5s", "250ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova {

// Formats a duration: 90 seconds as "1m30s", 60 seconds as "1m0s", 1.5 ms as "1.5ms".
std::string format_duration(std::chrono::nanoseconds d);

// Parses "1m30s", "250ms", "-1.5h", "+2s" or "0"; units ns, us, µs, ms, s, m, h.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace kestrova
