// The model commands' check and download on the console, shared with their tests.
#pragma once

#include "model/catalog.hpp"
#include "transfer/download.hpp"
#include "util/context.hpp"

namespace kestrova::cmd {

// Downloads a catalog entry's model (store::downloadModelEntry) with its lines and
// progress bar on the console.
Result<void> download_model_to_console(const Context& ctx, const model::Entry& entry,
                                       const transfer::Limits& limits = {});

// Checks a managed model file; on an interactive console, and only when the entry has
// a digest to compute, a spinner turns while the check runs and disappears after it.
model::Status runModelCheck(const model::Entry& entry);

}  // namespace kestrova::cmd
