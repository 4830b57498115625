// Points in time written in UTC, for files that record when something happened.
#pragma once

#include <chrono>
#include <string>

namespace kestrova {

// "2026-11-02T09:15:30Z" (RFC 3339 with seconds).
std::string utc_rfc3339(std::chrono::system_clock::time_point when);
// "20261102T091530Z" (the same without separators, for names of files and folders).
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace kestrova
