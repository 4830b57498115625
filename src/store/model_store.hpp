// The models Kestrova keeps in its data folder, as the extension and the console use
// them: listing with cheap states, selection, download (resumed, verified before it is
// put in place, one download of a model at a time across processes), removal and the
// clean-up of files from earlier releases.
//
// Thread safety: every operation may be called from any thread. The quick operations
// hold `mu_` each, so they never interleave; a download does not hold it (listing
// answers while one runs, showing it as "downloading"), and a model's download is
// refused while another of it runs, in this process or another (its lock file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalog.hpp"
#include "transfer/download.hpp"
#include "util/context.hpp"

namespace kestrova::store {

// A model file's state as listed (cheap: file type and size, never hashed).
enum class ModelFileState { missing, partial, downloading, downloaded, corrupt };
// "missing", "partial", "downloading", "downloaded", "corrupt".
std::string_view to_string(ModelFileState state);

struct ModelRecord {
  std::string Channel;
  std::string Name;
  std::string ID;
  std::string Version;
  std::int64_t SizeBytes = 0;
  std::string Description;
  ModelFileState State = ModelFileState::missing;
  bool Selected = false;
  bool Downloadable = false;
  bool CanRemove = false;
  bool user = false;  // added by the user ("user/NAME")
  model::PromptFormat prompt = model::PromptFormat::subtitle_v1;
};

// Leftover model files of earlier releases.
struct LegacyFiles {
  std::int64_t Files = 0;
  std::int64_t SizeBytes = 0;
};

// What the extension's model messages do; the native host is given one.
class ModelOperations {
 public:
  virtual ~ModelOperations() = default;
  virtual Result<std::vector<ModelRecord>> list() = 0;
  // Selects a usable model; whether the saved selection changed.
  virtual Result<bool> select(std::string_view channel) = 0;
  // Until it ends or the context does; whether the model is the selected one.
  virtual Result<bool> download(const Context& ctx, std::string_view channel) = 0;
  // Deletes a model file and its .part (not the selected, usable model); a user model
  // also leaves the user catalog, and a file the user keeps elsewhere is not deleted.
  virtual Result<void> remove(std::string_view channel) = 0;
  virtual Result<LegacyFiles> legacy() = 0;
  // Deletes legacy files when the selected model is verified; fails with the first
  // failure (files removed before it stay removed).
  virtual Result<LegacyFiles> prune_legacy() = 0;
};

// What a model download tells the console (all optional; called on the caller's
// thread).
struct DownloadEvents {
  std::function<void(const std::string& path)> already_present;
  std::function<void(const model::Entry& entry)> starting;
  std::function<void(const transfer::Progress&)> progress;
  std::function<void()> verifying;
};

// Downloads and verifies the catalog entry's file unless a usable copy is present
// (`headers` go with the requests: a token). A user model's file must also be GGUF.
Result<void> downloadModelEntry(const Context& ctx, const model::Entry& entry,
                                const DownloadEvents& events = {},
                                const transfer::Limits& limits = {},
                                const HttpHeaders& headers = {});

// The design's `modelManager`: the model store over the built-in catalog and the
// user's models, which it reads again for each operation (another process may have
// added or removed one).
class ModelStore final : public ModelOperations {
 public:
  explicit ModelStore(model::Manifest builtin, transfer::Limits download_limits = {})
      : builtin_(std::move(builtin)), limits_(download_limits) {}

  Result<std::vector<ModelRecord>> list() override;
  Result<bool> select(std::string_view channel) override;
  Result<bool> download(const Context& ctx, std::string_view channel) override;
  Result<void> remove(std::string_view channel) override;
  Result<LegacyFiles> legacy() override;
  Result<LegacyFiles> prune_legacy() override;

  // The built-in catalog with the user's models as they are now.
  model::Manifest manifest() const;

 private:
  struct LegacyFile {
    std::string path;
    std::int64_t size;
  };
  Result<std::vector<LegacyFile>> legacyFiles(const model::Manifest& manifest);
  // The catalog entry of a channel (lookup rule of the model operations) with the full
  // path of its file.
  static Result<model::Entry> managed_entry_for_channel(const model::Manifest& manifest,
                                                        std::string_view channel);
  // Whether a download of the channel runs here or in another process (its lock file
  // is held).
  bool downloading(const model::Entry& managed);

  std::mutex mu_;                      // held for each quick operation
  std::mutex downloads_mu_;            // guards downloading_
  std::set<std::string> downloading_;  // channels being downloaded by this process
  const model::Manifest builtin_;
  const transfer::Limits limits_;
};

}  // namespace kestrova::store
