/*
 * Builds the paths of the per-user state by joining fixed names to the platform's data folder,
 * which is asked for again on each call.
 */
#include "config/paths.hpp"

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::config {

std::string AppDataDir() {
  return platform::platformAppDataDir();
}

std::string AppDataDirForHome(std::string_view home) {
  std::string_view trimmed = trim_space(home);
  // Trimming only decides whether the override is blank.
  if (trimmed.empty()) {
    return AppDataDir();
  }
  return platform::platformAppDataDirForHome(home);
}

std::string LogDir() {
  return join_path({AppDataDir(), "logs"});
}

std::string NativeHostLogPath() {
  return join_path({AppDataDir(), "logs", "native-host.log"});
}

std::string RuntimeDir() {
  return join_path({AppDataDir(), "runtime"});
}

}  // namespace kestrova::config
