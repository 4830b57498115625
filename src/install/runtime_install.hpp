// Installing a llama.cpp runtime bundle into the data folder: archives downloaded into
// a cache and verified against their SHA-256 digests, unpacked into a fresh temporary
// folder (safe by construction), the server checked, a marker written, and the folder
// swapped into place. An earlier installation in the way is moved aside, not deleted.
//
//   runtime/downloads/<build>/<archive>            verified archives, kept for reuse
//   runtime/<build>/<backend>/                     the installation and "runtime.json"
//   runtime/<build>/.<backend>-install-<digits>    an installation in progress
//   runtime/<build>/<backend>.invalid-<UTC stamp>  an earlier installation moved aside
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/backend.hpp"
#include "transfer/download.hpp"

namespace kestrova::install {

using runtime::kRuntimeBuild;
using runtime::RuntimeAsset;
using runtime::RuntimeBundle;

// Bounds on what unpacking may create, so that no archive can fill the disk.
struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  // all files together
  std::uint64_t max_entries = 100000;
};

struct InstallOptions {
  transfer::Limits download;
  UnpackLimits unpack;
  // Told when an archive starts to download, and how its transfer goes (optional).
  std::function<void(const RuntimeAsset& asset)> downloading;
  std::function<void(const transfer::Progress&)> progress;
  // Told when an archive's transfer has ended, however it ended (optional).
  std::function<void()> downloaded;
};

// Installs the bundle's archives into `install_dir` (see above), until it is done or the
// context ends. Refuses before any download when an asset has no digest or address in
// this build.
Result<void> installRuntimeBundle(const Context& ctx, std::string_view build,
                                  std::string_view backend, const std::vector<RuntimeAsset>& assets,
                                  const std::string& install_dir, const InstallOptions& options);

// Unpacks a zip or tar.gz archive into `destination`, an existing folder. Entries that
// would land outside it ("..", absolute names, names that clean to outside), entries
// whose way from the destination passes through a link (an earlier entry's), and
// symbolic links whose target is outside it (on disk, not only as text) fail with
// "unsafe runtime archive path: NAME"; hard links, devices, FIFOs and sockets are refused; files
// are created 0644, or 0755 when the archive marks them executable (never set-uid or set-gid); a
// file longer than the archive says, or more data in all than the limits allow, fails. Entries
// before a failing one stay unpacked.
Result<void> extract_archive(const std::string& archive, const std::string& destination,
                             const UnpackLimits& limits = {});

// Whether the file's SHA-256 digest equals `expected` (hexadecimal, any letter case).
// A missing file is an error of kind not_found.
Result<bool> fileMatchesSHA256(const std::string& path, std::string_view expected);

}  // namespace kestrova::install
