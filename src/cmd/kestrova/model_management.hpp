// The model store behind the extension's model messages: listing, selection,
// download, removal and the clean-up of files from earlier releases. The quick
// operations hold one lock each, so they never interleave; a download does not hold it
// (listing answers while one runs, showing it as "downloading"), and the download of a
// model is refused while another one of it runs, in this process or another.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/kestrova/download.hpp"
#include "model/catalog.hpp"
#include "nativehost/model_records.hpp"

namespace kestrova::cmd {

class modelManager {
 public:
  explicit modelManager(model::Manifest catalog, DownloadLimits download_limits = {})
      : manifest_(std::move(catalog)), limits_(download_limits) {}

  // The catalog's models with cheap states (file type and size; never hashed).
  Result<std::vector<nativehost::ModelInfo>> list();
  // Selects a usable model; returns whether the saved selection changed.
  Result<bool> selectModel(std::string_view channel);
  // Downloads without console output, until it ends or the context does; returns
  // whether the model is the selected one.
  Result<bool> downloadModel(const Context& ctx, std::string_view channel);
  // Deletes a model file and its .part (not the selected, usable model).
  Result<void> removeModel(std::string_view channel);
  Result<nativehost::LegacyInfo> legacy();
  // Deletes legacy files when the selected model is verified; returns what is gone and
  // the first failure.
  std::pair<nativehost::LegacyInfo, std::optional<Error>> pruneLegacy();

 private:
  struct LegacyFile {
    std::string path;
    std::int64_t size;
  };
  Result<std::vector<LegacyFile>> legacyFiles();
  // The catalog entry of a channel (lookup rule of the model operations) with its
  // full managed path.
  Result<model::Entry> managedEntryForChannel(std::string_view channel) const;

  // Whether a download of the channel runs here or in another process (its lock file
  // is held).
  bool downloading(const model::Entry& managed);

  std::mutex mu_;                      // held for each quick operation
  std::mutex downloadsMu_;             // guards downloading_
  std::set<std::string> downloading_;  // channels being downloaded by this process
  const model::Manifest manifest_;
  const DownloadLimits limits_;
};

std::shared_ptr<modelManager> newModelManager(model::Manifest manifest);

}  // namespace kestrova::cmd
