#include "nativehost/host_log.hpp"

#include "platform/files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::nativehost {

std::string format_log_entry(std::string_view stamp, std::string_view message) {
  std::string line;
  line.reserve(stamp.size() + 1 + std::min(message.size(), kMaxLogEntryBytes) + 4);
  line.append(stamp);
  line.push_back(' ');
  const std::size_t start = line.size();
  std::size_t pos = 0;
  std::string piece;
  while (pos < message.size()) {
    std::size_t width = 0;
    char32_t c = decode_utf8(message, pos, width);
    piece.clear();
    if (c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) {
      piece.push_back(' ');
    } else {
      // Invalid bytes become U+FFFD, so the log stays valid UTF-8.
      append_utf8(piece, c);
    }
    if (line.size() - start + piece.size() > kMaxLogEntryBytes) {
      line.append("…");
      break;
    }
    line.append(piece);
    pos += width;
  }
  line.push_back('\n');
  return line;
}

Result<void> append_log_entry(const std::string& path, std::string_view stamp,
                              std::string_view message) {
  if (auto made = platform::create_directories(dir_name(path)); !made) {
    return made;
  }
  auto info = platform::stat_path(path, platform::Links::no_follow);
  if (info && info->kind == platform::FileKind::regular && info->size >= kLogRotateBytes) {
    // Two helpers may rotate at once; the loser's rename finds the log gone, which is
    // harmless: its entry then starts the new log.
    if (auto rotated = platform::rename_path(path, path + ".1");
        !rotated && !rotated.error().is(ErrorKind::not_found)) {
      return rotated;
    }
  }
  return platform::append_to_file(path, format_log_entry(stamp, message));
}

}  // namespace kestrova::nativehost
