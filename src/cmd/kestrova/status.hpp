// `kestrova status`: can the extension get translations from this machine right now?
// The inspection behind it is diagnostics::collectLocalStatus; this prints it.
#pragma once

#include <string>

#include "cmd/kestrova/app.hpp"
#include "diagnostics/readiness.hpp"
#include "runtime/contract.hpp"

namespace kestrova::cmd {

void printLocalStatusHuman(const diagnostics::LocalStatus& status);
void printStatusHuman(const std::string& url, const runtime::HealthRecord& health);
// The --url mode: asks a helper started with `serve` for its health.
Result<void> statusHTTP(const std::string& url, bool json);

}  // namespace kestrova::cmd
