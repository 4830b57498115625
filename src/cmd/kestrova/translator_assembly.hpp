// Building the translator of a front door from the backend options: the in-process
// fake, a client of a llama-server the user runs (external), or a client of a
// llama-server the helper starts and owns (managed).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/contract.hpp"
#include "util/context.hpp"

namespace kestrova::cmd {

struct BuiltTranslator {
  std::shared_ptr<runtime::Translator> translator;  // empty on error
  runtime::Profile profile;
  // Ends what was started (a managed llama-server); always callable, call it once.
  std::function<void()> stop = [] {};
  std::optional<Error> error;
};

// Blocks until the translator is ready (for a managed backend: started and healthy)
// or every way failed; stops early when the context ends. Managed candidates are tried
// in discovery order; a CPU runtime gets GPULayers 0.
BuiltTranslator buildTranslator(const Context& ctx, bool fake, const std::string& backendURL,
                                const std::string& modelPath, const std::string& backendWord,
                                const std::string& modelID, const std::string& modelVersion);

}  // namespace kestrova::cmd
