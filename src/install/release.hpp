// The llama.cpp release's own published metadata, for a build that carries no digests
// of the runtime archives: the release's asset listing (name, size, "sha256:<hex>"
// digest, download address) is read, and only an archive with a digest is ever
// downloaded. GitHub publishes it at
//   https://api.github.com/repos/ggml-org/llama.cpp/releases/tags/<build>
// and KESTROVA_RUNTIME_RELEASE_API names another address at run time.
#pragma once

#include <string>
#include <string_view>

#include "runtime/backend.hpp"
#include "util/context.hpp"

namespace kestrova::install {

using runtime::kRuntimeBuild;
using runtime::RuntimeAsset;
using runtime::RuntimeBundle;

// Where the release's metadata is read from.
std::string release_metadata_url();

// Fills in what the bundle's assets lack (digest, size, download address) from the
// release metadata text. An archive is matched by its name without the extension (a
// ".zip" stands in for a ".tar.gz" and the other way round); one without a SHA-256
// digest, or whose address is neither https:// nor http:// to this machine, is refused.
Result<RuntimeBundle> complete_bundle_from_metadata(RuntimeBundle bundle,
                                                    std::string_view metadata);

// The bundle as this build has it when it can be verified; otherwise completed from the
// release metadata fetched under the context.
Result<RuntimeBundle> verifiable_runtime_bundle(const Context& ctx, RuntimeBundle bundle);

}  // namespace kestrova::install
