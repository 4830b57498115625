// `install`, `install-native-host` and `setup`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/kestrova/app.hpp"

namespace kestrova::cmd {

// "Chrome", "Chromium" or "Microsoft Edge" for the browser words (trimmed, any case);
// any other name exactly as typed.
std::string displayBrowserName(std::string_view browser);

// The install command; `next_step` adds the closing line that tells the user to reload
// the extension.
Result<void> installWithNextStep(const Args& args, bool next_step);

// The banner, the runtime step (given the backend as typed), the install step (given
// its argument list) and the model step (whether a model works at its end), each under
// its step header, then the closing lines.
Result<void> runSetup(const std::string& browser, const std::string& extension_id,
                      const std::string& backend,
                      const std::function<Result<void>(const std::string&)>& runtime_step,
                      const std::function<Result<void>(const Args&)>& install_step,
                      const std::function<Result<bool>()>& model_step);

// The model step of setup: nothing when a model works (or a server was chosen with
// `backend set`); else the model named by `model` (a recommended name or a source) is
// added, or the first recommended one is offered: added when the user says yes on a
// terminal, never without their word (elsewhere the command to add it is printed).
Result<bool> setup_model_step(const std::string& model);

}  // namespace kestrova::cmd
