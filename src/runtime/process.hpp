// The llama-server processes that Kestrova starts itself.
#pragma once

#include "util/error.hpp"

namespace kestrova::runtime {

// A TCP port that is free on 127.0.0.1 at this moment (the system picks it). The port
// is not held: whoever binds it next gets it.
Result<int> AllocateLocalPort();

}  // namespace kestrova::runtime
