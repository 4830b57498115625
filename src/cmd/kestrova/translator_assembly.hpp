// Building the translator of a front door from the backend options: the in-process
// fake, a client of a llama-server the user runs (external), or a client of a
// llama-server the helper starts and owns (managed).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/contract.hpp"
#include "runtime/process.hpp"
#include "runtime/supervisor.hpp"
#include "util/context.hpp"

namespace kestrova::cmd {

// A built translator with what it owns: a llama-server that was started for it is
// supervised (started again when it stops) and stopped (killed and waited for) when the
// last owner of the translator goes away, or earlier when the context it was built
// under ends.
struct BuiltTranslator {
  std::shared_ptr<runtime::Translator> translator;
  runtime::Profile profile;
  std::shared_ptr<runtime::SupervisedServer> supervisor;  // empty unless one was started
};

// Blocks until the translator is ready (for a managed backend: started and healthy)
// or every way failed; stops early when the context ends. Managed candidates are tried
// in discovery order; a CPU runtime gets GPULayers 0. `report` is told when a managed
// server stops and when starting it again fails.
Result<BuiltTranslator> buildTranslator(const Context& ctx, bool fake,
                                        const std::string& backendURL, const std::string& modelPath,
                                        const std::string& backendWord, const std::string& modelID,
                                        const std::string& modelVersion,
                                        const std::function<void(const Error&)>& report = {});

}  // namespace kestrova::cmd
