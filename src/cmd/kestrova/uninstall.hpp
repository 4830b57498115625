// `kestrova uninstall`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kestrova/app.hpp"
#include "nativehost/install.hpp"

namespace kestrova::cmd {

// "all" (trimmed, any case) is the three browsers in the order chrome, chromium, edge;
// any other name is the one browser it names, or "unsupported browser %q".
Result<std::vector<std::string>> uninstallBrowserList(std::string_view option);

// Refuses ("refusing to purge unsafe data path %q") unless the path, made absolute and
// cleaned, is not a root and its last element is "kestrova" in any letter case.
Result<void> validatePurgePath(const std::string& path);

void printUninstallReport(const std::vector<nativehost::UninstallResult>& results,
                          const std::string& dataPath, bool purged);

}  // namespace kestrova::cmd
