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

// Refuses ("refusing to purge unsafe data path %q") unless the path is absolute (not
// the "." fallback), is not a root once cleaned, and its last element is "kestrova" in
// any letter case.
Result<void> validatePurgePath(const std::string& path);

// What a purge did: whether the data folder is gone, and when it was a link, where the
// link pointed (that folder is kept).
struct PurgeOutcome {
  bool purged = false;
  std::string kept_link_target;
};

void printUninstallReport(const std::vector<nativehost::UninstallResult>& results,
                          const std::string& data_path, const PurgeOutcome& purge);

}  // namespace kestrova::cmd
