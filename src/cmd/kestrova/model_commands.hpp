// The model commands' check and download on the console, shared with their tests.
#pragma once

#include "model/catalog.hpp"
#include "store/user_models.hpp"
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

// Adds a model of the user's (store::add_user_model) with its lines (the Hub asked, the
// download's size before it starts, progress, the check) on the console.
Result<model::Entry> add_model_to_console(const store::AddModelRequest& request);
// Chooses the added model when no model of this machine works (nothing else would
// translate); whether it did.
Result<bool> select_if_nothing_works(const model::Entry& added);

}  // namespace kestrova::cmd
