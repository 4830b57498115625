// The model commands' check, shared with their tests.
#pragma once

#include "model/catalog.hpp"

namespace kestrova::cmd {

// Checks a managed model file; on an interactive console, and only when the entry has
// a digest to compute, a spinner turns while the check runs and disappears after it.
model::Status runModelCheck(const model::Entry& entry);

}  // namespace kestrova::cmd
