/*
 * Reports on and changes the model files in the data folder, and carries out their downloads.
 * Operations that need the catalog build a fresh one from the built-in entries and the user's,
 * look up a channel in it, turn the entry into a full path, and act on what stands at that path.
 * Listing judges files by type and size, while selecting, downloading and pruning go through the
 * full model check. Under `mu_` an operation may take `downloads_mu_` for a moment, never the
 * other way round, and a download lets go of `mu_` before its transfer begins.
 */
#include "store/model_store.hpp"

#include "config/version.hpp"
#include "model/gguf.hpp"
#include "platform/files.hpp"
#include "store/hub.hpp"
#include "store/model_files.hpp"
#include "store/user_models.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace kestrova::store {
namespace {

// A path that cannot be examined counts as existing, so prune_legacy counts a file as removed only
// when its absence was confirmed. A link counts as itself, even when its target is gone.
bool exists(const std::string& path) {
  auto info = platform::stat_path(path, platform::Links::no_follow);
  return !info || info->kind != platform::FileKind::missing;
}

}  // namespace

std::string_view to_string(ModelFileState state) {
  switch (state) {
    case ModelFileState::missing:
      return "missing";
    case ModelFileState::partial:
      return "partial";
    case ModelFileState::downloading:
      return "downloading";
    case ModelFileState::downloaded:
      return "downloaded";
    case ModelFileState::corrupt:
      return "corrupt";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "missing";
}

Result<void> downloadModelEntry(const Context& ctx, const model::Entry& catalog_entry,
                                const DownloadEvents& events, const transfer::Limits& limits,
                                const HttpHeaders& headers) {
  auto managed = managed_entry(catalog_entry);
  if (!managed) {
    return fail(managed.error());
  }
  // A reference into `managed`, which has to live until the transfer returns, because the check
  // callback below uses this entry too.
  const model::Entry& entry = *managed;
  const std::string& path = entry.Path;
  // Runs the full model check and reports the event itself, so both calls below, before and after
  // taking the lock, tell the caller the same thing.
  auto already_there = [&] {
    if (!modelStateReady(checkManagedModel(entry).State)) {
      return false;
    }
    if (events.already_present) {
      events.already_present(path);
    }
    return true;
  };
  // Asked before the address is looked at, so a model whose file is already usable succeeds even
  // when its entry has no URL.
  if (already_there()) {
    return {};
  }
  if (trim_space(entry.URL).empty()) {
    return fail("model " + quote(entry.Name) + " is not available for download");
  }
  // The lock file lies in the same folder as the model, so the folder has to exist before the lock
  // can be taken.
  if (auto made = platform::create_directories(dir_name(path)); !made) {
    return made;
  }
  // One download of a model at a time, across processes (the extension's host and a
  // terminal): a second one would write into the same part file.
  auto lock = platform::FileLock::try_acquire(path + ".lock");
  // There are two levels of answer here: a failed result means the lock could not be tried, while
  // a successful but empty one means that another holder has it.
  if (!lock) {
    return fail(lock.error());
  }
  if (!*lock) {
    return fail("model " + quote(entry.Name) +
                " is being downloaded by another Kestrova process; try again when it has finished");
  }
  if (already_there()) {  // finished by another process just now
    return {};
  }
  // What is at the name is not usable: it goes (a link is removed, never followed).
  if (auto removed = platform::remove_path(path); !removed) {
    return fail(removed.error());
  }
  if (events.starting) {
    events.starting(catalog_entry);
  }
  transfer::Options options;
  options.limits = limits;
  options.user_agent = "kestrova/" + std::string(HelperVersion);
  options.progress = events.progress;
  options.headers = headers;
  // The file is checked while it is still the part file: only a verified model is ever
  // put in place, so no other process can see a file that turns out to be wrong.
  options.check = [&](const std::string& part) -> Result<void> {
    // This comes before the checksum test because a user entry may carry no checksum, and then
    // reading the header is the only look this callback takes at the content.
    if (is_user_channel(entry.Channel)) {
      if (auto header = model::read_gguf_header(part); !header) {
        return fail("the file at " + entry.URL +
                    " is not a GGUF model file \u2014 nothing was kept; check the address");
      }
    }
    // Without a checksum there is nothing to compare, so the part file is accepted here and the
    // verifying event is not sent.
    if (entry.SHA256.empty()) {
      return {};
    }
    if (events.verifying) {
      events.verifying();
    }
    // model::Check examines the file at the entry's Path, so a copy is pointed at the part file.
    // Only "verified" passes: "ready", which is enough for a file already in place, is not enough
    // here.
    model::Entry downloaded = entry;
    downloaded.Path = part;
    if (model::Check(downloaded).State != model::FileState::verified) {
      return fail("checksum mismatch for model " + quote(entry.Name) +
                  " \u2014 file removed, please try again");
    }
    return {};
  };
  return transfer::download(ctx, path, entry.URL, entry.SizeBytes, options);
}

bool ModelStore::downloading(const model::Entry& managed) {
  {
    // The set is filled before downloadModelEntry takes the lock file, so it also covers a
    // download of this process that has not got that far. The inner scope releases the mutex
    // before the file system is touched.
    std::lock_guard lock(downloads_mu_);
    if (downloading_.contains(managed.Channel)) {
      return true;
    }
  }
  // Another process's download holds the model's lock file.
  auto info = platform::stat_path(managed.Path + ".lock", platform::Links::no_follow);
  // Without a regular file at the lock's name no lock is tried and the model counts as not
  // downloading; a failed look gives the same answer.
  if (!info || info->kind != platform::FileKind::regular) {
    return false;
  }
  auto lock = platform::FileLock::try_acquire(managed.Path + ".lock");
  return lock && !*lock;
}

// Reads the user catalog on each call, so an operation calls it once and keeps the result: two
// calls could see different models. The merge's note about an unusable user catalog is dropped
// here.
model::Manifest ModelStore::manifest() const {
  return merge_user_models(builtin_, read_user_catalog()).manifest;
}

// Builds one record per catalog entry, in catalog order. A path that cannot be formed or examined
// fails the whole list instead of leaving out one model.
Result<std::vector<ModelRecord>> ModelStore::list() {
  std::lock_guard lock(mu_);
  const model::Manifest catalog = manifest();
  const std::string selected = selectedModelChannel(catalog);
  std::vector<ModelRecord> models;
  for (const model::Entry& entry : catalog.Models) {
    auto path = model_file_path(entry);
    if (!path) {
      return fail(path.error());
    }
    ModelRecord record{.Channel = entry.Channel,
                       .Name = entry.Name,
                       .ID = entry.ID,
                       .Version = entry.Version,
                       .SizeBytes = entry.SizeBytes,
                       .Description = entry.Description,
                       .State = ModelFileState::missing,
                       .Selected = entry.Channel == selected,
                       .Downloadable = !trim_space(entry.URL).empty(),
                       .CanRemove = false,
                       .user = is_user_channel(entry.Channel),
                       .prompt = entry.prompt()};
    auto file = platform::stat_path(*path, platform::Links::no_follow);
    if (!file) {
      return fail(file.error());
    }
    model::Entry managed = entry;
    managed.Path = *path;
    // Asked first because a running download also leaves a missing model file and perhaps a part
    // file, which would otherwise be listed as a removable partial model.
    if (downloading(managed)) {
      record.State = ModelFileState::downloading;
    } else if (file->kind == platform::FileKind::missing) {
      auto part = platform::stat_path(*path + ".part", platform::Links::no_follow);
      if (!part) {
        return fail(part.error());
      }
      if (part->kind != platform::FileKind::missing) {
        record.State = ModelFileState::partial;
        record.CanRemove = true;
      }
    } else {
      record.State = ModelFileState::downloaded;
      // A size of 0 in the entry means unknown and matches any file. With a size of 1000, a file
      // of 400 bytes is corrupt, and one of 1000 bytes is "downloaded" whatever its content, as
      // nothing is hashed here.
      if (file->kind != platform::FileKind::regular ||
          (entry.SizeBytes > 0 && entry.SizeBytes != file->size)) {
        record.State = ModelFileState::corrupt;
      }
      record.CanRemove = !(record.Selected && record.State == ModelFileState::downloaded);
    }
    if (record.user && !record.Selected && record.State != ModelFileState::downloading) {
      record.CanRemove = true;  // a user model can always be taken off the list
    }
    models.push_back(std::move(record));
  }
  return models;
}

Result<model::Entry> ModelStore::managed_entry_for_channel(const model::Manifest& manifest,
                                                           std::string_view channel) {
  auto entry = lookup_model_channel(manifest, channel);
  if (!entry) {
    return fail(entry.error());
  }
  return managed_entry(**entry);
}

Result<bool> ModelStore::select(std::string_view channel) {
  std::lock_guard lock(mu_);
  const model::Manifest catalog = manifest();
  auto managed = managed_entry_for_channel(catalog, channel);
  if (!managed) {
    return fail(managed.error());
  }
  // The full check runs under `mu_`, so no other quick operation of this store can remove the file
  // between the check and the save.
  if (!modelStateReady(checkManagedModel(*managed).State)) {
    return fail("model " + quote(managed->Name) + " is not downloaded and verified");
  }
  return saveModelChannel(catalog, channel);
}

Result<bool> ModelStore::download(const Context& ctx, std::string_view channel) {
  model::Entry entry;
  bool restart_required = false;
  {
    std::lock_guard lock(mu_);
    const model::Manifest catalog = manifest();
    auto found = lookup_model_channel(catalog, channel);
    if (!found) {
      return fail(found.error());
    }
    // The lookup gives a pointer into `catalog`, which ends with this block, so the entry is
    // copied for use during the transfer.
    entry = **found;
    // Settled before the transfer starts: the result tells whether the model was the selected one
    // at that moment.
    restart_required = entry.Channel == selectedModelChannel(catalog);
  }
  HttpHeaders headers;
  if (entry.source.starts_with(kHubPrefix)) {
    // A file of a private or gated repository needs the token again.
    // The token goes to the Hub itself only: the same scheme, host and port.
    if (auto access = hub_access_from_environment();
        access && same_origin(entry.URL, access->endpoint)) {
      headers = hub_headers(*access);
    }
  }
  {
    std::lock_guard lock(downloads_mu_);
    // Looking and adding are one step under the mutex, so of two simultaneous calls for a channel
    // only one goes on. The stored channel is used as the key, not the text the caller gave.
    if (!downloading_.insert(entry.Channel).second) {
      return fail("model " + quote(entry.Name) + " is being downloaded already");
    }
  }
  // The lock of the quick operations is not held: listing answers meanwhile.
  auto downloaded = downloadModelEntry(ctx, entry, {}, limits_, headers);
  {
    std::lock_guard lock(downloads_mu_);
    // Erased before the result is looked at, so a failed download can be tried again.
    downloading_.erase(entry.Channel);
  }
  if (!downloaded) {
    return fail(downloaded.error());
  }
  return restart_required;
}

Result<void> ModelStore::remove(std::string_view channel) {
  std::lock_guard lock(mu_);
  const model::Manifest catalog = manifest();
  auto found = lookup_model_channel(catalog, channel);
  if (!found) {
    return fail(found.error());
  }
  const model::Entry& entry = **found;
  auto managed = managed_entry(entry);
  if (!managed) {
    return fail(managed.error());
  }
  const bool selected = managed->Channel == selectedModelChannel(catalog);
  // A selected user model is refused whatever the state of its file, because removing it would
  // also take its entry away. A selected built-in model is refused only while usable, so a damaged
  // copy can be cleared.
  if (selected &&
      (is_user_channel(entry.Channel) || modelStateReady(checkManagedModel(*managed).State))) {
    return fail("switch to another downloaded model before removing the active model");
  }
  if (downloading(*managed)) {
    return fail("model " + quote(managed->Name) +
                " is being downloaded; remove it when it is done");
  }
  // A file the user keeps elsewhere is theirs: only Kestrova's own copies go.
  if (!is_referenced(entry)) {
    for (const std::string& file : {managed->Path, managed->Path + ".part"}) {
      if (auto removed = platform::remove_path(file); !removed) {
        return fail(removed.error());
      }
    }
  }
  // The entry goes last: if deleting a file fails, the model is still listed and the removal can
  // be repeated.
  if (is_user_channel(entry.Channel)) {
    return forget_user_model(entry.Channel);
  }
  return {};
}

Result<std::vector<ModelStore::LegacyFile>> ModelStore::legacyFiles(
    const model::Manifest& manifest) {
  std::set<std::string> catalog_paths;
  for (const model::Entry& entry : manifest.Models) {
    catalog_paths.insert(entry.Path);
  }
  std::vector<LegacyFile> files;
  for (const std::string& name : manifest.LegacyFiles) {
    // A legacy name that a current entry still uses is left out, or pruning would delete a live
    // model. Both sides are compared as written in the catalog, before being turned into full
    // paths.
    if (catalog_paths.contains(name)) {
      continue;
    }
    auto path = managedModelPath(name);
    if (!path) {
      return fail(path.error());
    }
    auto file = platform::stat_path(*path, platform::Links::no_follow);
    if (!file) {
      return fail(file.error());
    }
    // Links, folders and missing files are passed over, so they are neither counted nor pruned.
    if (file->kind == platform::FileKind::regular) {
      files.push_back({*path, file->size});
    }
  }
  return files;
}

Result<LegacyFiles> ModelStore::legacy() {
  std::lock_guard lock(mu_);
  auto files = legacyFiles(manifest());
  if (!files) {
    return fail(files.error());
  }
  LegacyFiles info;
  for (const LegacyFile& file : *files) {
    ++info.Files;
    info.SizeBytes += file.size;
  }
  return info;
}

Result<LegacyFiles> ModelStore::prune_legacy() {
  std::lock_guard lock(mu_);
  const model::Manifest catalog = manifest();
  const model::Entry* selected = catalog.Entry(selectedModelChannel(catalog));
  if (selected == nullptr) {
    return fail("selected model is not in the catalog");
  }
  auto managed = managed_entry(*selected);
  if (!managed) {
    return fail(managed.error());
  }
  // Stricter than select: "ready" is not enough, since the old files go only once the selected
  // model's content is confirmed.
  if (checkManagedModel(*managed).State != model::FileState::verified) {
    return fail("selected model " + quote(selected->Name) +
                " is not verified; keeping legacy models");
  }
  auto files = legacyFiles(catalog);
  if (!files) {
    return fail(files.error());
  }
  LegacyFiles removed;
  std::optional<Error> first_failure;
  for (const LegacyFile& file : *files) {
    for (const std::string& target : {file.path, file.path + ".part"}) {
      // A failure does not stop the loop. The remaining files are still tried, and the first error
      // is kept for the return, in which case the counts are not reported.
      if (auto gone = platform::remove_path(target); !gone && !first_failure) {
        first_failure = gone.error();
      }
    }
    if (!exists(file.path)) {
      ++removed.Files;
      removed.SizeBytes += file.size;
    }
  }
  if (first_failure) {
    return fail(*first_failure);
  }
  return removed;
}

}  // namespace kestrova::store
