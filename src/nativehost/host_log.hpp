// The native host's failure log: what went wrong when the browser's helper could not
// serve, one line per failure. Entries are cut to a sane length (a failure can echo a
// whole subtitle) and the file is rotated so that it never grows without bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova::nativehost {

// The most bytes of a message an entry keeps (cut at a character boundary).
inline constexpr std::size_t kMaxLogEntryBytes = 512;
// Past this size the log becomes "<log>.1" (replacing the previous one) before the
// next entry is written.
inline constexpr std::int64_t kLogRotateBytes = 1 << 20;

// One log line: the time stamp, a space, the message with line breaks and other
// control characters turned into spaces and cut to kMaxLogEntryBytes ("…" marks a
// cut), and a line feed.
std::string format_log_entry(std::string_view stamp, std::string_view message);

// Appends one entry to the log at `path` with a single write, rotating first when
// the log has reached kLogRotateBytes. Creates the log's folder if it is missing.
Result<void> append_log_entry(const std::string& path, std::string_view stamp,
                              std::string_view message);

}  // namespace kestrova::nativehost
