/*
 * Answers requests about models from a catalog that stays fixed for the manager's lifetime, so
 * pointers to its entries remain valid after a lock is released. What a model's state is comes
 * from the files on disk at each call: the model file, its .part and its .lock. Where both mutexes
 * are needed at once, mu_ is taken before downloadsMu_, as when list asks whether a download runs;
 * downloadModel takes them one after the other. Keeping that order avoids a deadlock.
 */
#include "cmd/kestrova/model_management.hpp"

#include <set>

#include "cmd/kestrova/model_selection.hpp"
#include "platform/files.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

// A failed stat counts as existing, so pruneLegacy reports a file as gone just when that is
// certain. Links are not followed: a dangling link still exists.
bool exists(const std::string& path) {
  auto info = platform::StatPath(path, platform::Links::no_follow);
  return !info || info->kind != platform::FileKind::missing;
}

}  // namespace

std::shared_ptr<modelManager> newModelManager(model::Manifest manifest) {
  return std::make_shared<modelManager>(std::move(manifest));
}

// Expects an entry with its full path, since the lock file lies next to the model. The set of this
// process is asked first, and its mutex is released before the disk is touched.
bool modelManager::downloading(const model::Entry& managed) {
  {
    std::lock_guard lock(downloadsMu_);
    if (downloading_.contains(managed.Channel)) {
      return true;
    }
  }
  // Another process's download holds the model's lock file.
  auto info = platform::StatPath(managed.Path + ".lock", platform::Links::no_follow);
  // No regular lock file means that no other process is downloading; a failed stat is read the
  // same way.
  if (!info || info->kind != platform::FileKind::regular) {
    return false;
  }
  // Three outcomes: an error and an acquired lock both mean no download, while success with an
  // empty lock means that someone else holds it.
  auto lock = platform::FileLock::TryAcquire(managed.Path + ".lock");
  return lock && !*lock;
}

// One model whose path or file cannot be examined fails the whole list, rather than being shown
// with a guessed state.
Result<std::vector<nativehost::ModelInfo>> modelManager::list() {
  std::lock_guard lock(mu_);
  const std::string selected = selectedModelChannel(manifest_);
  std::vector<nativehost::ModelInfo> models;
  for (const model::Entry& entry : manifest_.Models) {
    auto path = managedModelPath(entry.Path);
    if (!path) {
      return fail(path.error());
    }
    // Filled by position, so the order must follow the fields of ModelInfo. The entry starts as
    // missing and not removable, and the branches below correct that.
    nativehost::ModelInfo info{entry.Channel,
                               entry.Name,
                               entry.ID,
                               entry.Version,
                               entry.SizeBytes,
                               entry.Description,
                               "missing",
                               entry.Channel == selected,
                               !trim_space(entry.URL).empty(),
                               false};
    auto file = platform::StatPath(*path, platform::Links::no_follow);
    if (!file) {
      return fail(file.error());
    }
    model::Entry managed = entry;
    managed.Path = *path;
    // Tested first, because a running download would otherwise show as "partial" and removable,
    // though removeModel refuses it.
    if (downloading(managed)) {
      info.State = "downloading";
    } else if (file->kind == platform::FileKind::missing) {
      auto part = platform::StatPath(*path + ".part");
      if (!part) {
        return fail(part.error());
      }
      if (part->kind != platform::FileKind::missing) {
        info.State = "partial";
        info.CanRemove = true;
      }
    } else {
      info.State = "downloaded";
      // An expected size of 1000 with 600 bytes on disk gives "corrupt". A catalog size of 0 skips
      // the comparison, and a link or directory is corrupt whatever its size.
      if (file->kind != platform::FileKind::regular ||
          (entry.SizeBytes > 0 && entry.SizeBytes != file->size)) {
        info.State = "corrupt";
      }
      // Here just the selected model in state "downloaded" is protected; a corrupt one can be
      // removed even while selected.
      info.CanRemove = !(info.Selected && info.State == "downloaded");
    }
    models.push_back(std::move(info));
  }
  return models;
}

Result<model::Entry> modelManager::managedEntryForChannel(std::string_view channel) const {
  auto entry = lookupModelChannel(manifest_, channel);
  if (!entry) {
    return fail(entry.error());
  }
  return managedEntry(**entry);
}

// The check and the save happen under one lock, so removeModel cannot delete the file between
// them.
Result<bool> modelManager::selectModel(std::string_view channel) {
  std::lock_guard lock(mu_);
  auto managed = managedEntryForChannel(channel);
  if (!managed) {
    return fail(managed.error());
  }
  if (!modelStateReady(checkManagedModel(*managed).State)) {
    return fail("model " + quote(managed->Name) + " is not downloaded and verified");
  }
  return saveModelChannel(manifest_, channel);
}

Result<bool> modelManager::downloadModel(const Context& ctx, std::string_view channel) {
  const model::Entry* entry = nullptr;
  bool restart_required = false;
  {
    std::lock_guard lock(mu_);
    auto found = lookupModelChannel(manifest_, channel);
    if (!found) {
      return fail(found.error());
    }
    entry = *found;
    // Decided before the transfer starts; a selection made while it runs does not change the
    // answer.
    restart_required = entry->Channel == selectedModelChannel(manifest_);
  }
  {
    std::lock_guard lock(downloadsMu_);
    // Looking and marking are one step under the lock, so of two simultaneous requests for a
    // channel exactly one gets through.
    if (!downloading_.insert(entry->Channel).second) {
      return fail("model " + quote(entry->Name) + " is being downloaded already");
    }
  }
  // The lock of the quick operations is not held: listing answers meanwhile.
  auto downloaded = downloadModelEntry(ctx, nullptr, *entry, limits_);
  {
    // Cleared before the result is examined, so a failed download can be tried again.
    std::lock_guard lock(downloadsMu_);
    downloading_.erase(entry->Channel);
  }
  if (!downloaded) {
    return fail(downloaded.error());
  }
  return restart_required;
}

Result<void> modelManager::removeModel(std::string_view channel) {
  std::lock_guard lock(mu_);
  auto managed = managedEntryForChannel(channel);
  if (!managed) {
    return fail(managed.error());
  }
  // The selected model is refused just while it is usable; a damaged one may be deleted.
  if (managed->Channel == selectedModelChannel(manifest_) &&
      modelStateReady(checkManagedModel(*managed).State)) {
    return fail("switch to another downloaded model before removing the active model");
  }
  if (downloading(*managed)) {
    return fail("model " + quote(managed->Name) +
                " is being downloaded; remove it when it is done");
  }
  for (const std::string& file : {managed->Path, managed->Path + ".part"}) {
    if (auto removed = platform::RemovePath(file); !removed) {
      return fail(removed.error());
    }
  }
  return {};
}

// Takes no lock: legacy and pruneLegacy already hold mu_, which cannot be locked twice by one
// thread.
Result<std::vector<modelManager::LegacyFile>> modelManager::legacyFiles() {
  std::set<std::string> catalog_paths;
  for (const model::Entry& entry : manifest_.Models) {
    catalog_paths.insert(entry.Path);
  }
  std::vector<LegacyFile> files;
  for (const std::string& name : manifest_.LegacyFiles) {
    // A name that the catalog still uses is left out, or the clean-up would delete a current
    // model.
    if (catalog_paths.contains(name)) {
      continue;
    }
    auto path = managedModelPath(name);
    if (!path) {
      return fail(path.error());
    }
    auto file = platform::StatPath(*path, platform::Links::no_follow);
    if (!file) {
      return fail(file.error());
    }
    if (file->kind == platform::FileKind::regular) {
      files.push_back({*path, file->size});
    }
  }
  return files;
}

Result<nativehost::LegacyInfo> modelManager::legacy() {
  std::lock_guard lock(mu_);
  auto files = legacyFiles();
  if (!files) {
    return fail(files.error());
  }
  nativehost::LegacyInfo info;
  for (const LegacyFile& file : *files) {
    ++info.Files;
    info.SizeBytes += file.size;
  }
  return info;
}

std::pair<nativehost::LegacyInfo, std::optional<Error>> modelManager::pruneLegacy() {
  std::lock_guard lock(mu_);
  nativehost::LegacyInfo removed;
  const model::Entry* selected = manifest_.Entry(selectedModelChannel(manifest_));
  if (selected == nullptr) {
    return {removed, Error("selected model is not in the catalog")};
  }
  auto managed = managedEntry(*selected);
  if (!managed) {
    return {removed, managed.error()};
  }
  // Stricter than modelStateReady: "ready" is enough to select a model, but not to delete the
  // older files.
  if (checkManagedModel(*managed).State != "verified") {
    return {removed, Error("selected model " + quote(selected->Name) +
                           " is not verified; keeping legacy models")};
  }
  auto files = legacyFiles();
  if (!files) {
    return {removed, files.error()};
  }
  std::optional<Error> first_failure;
  // A failure does not stop the loop, and the first one is kept. With files of 100, 200 and 300
  // bytes of which the second stays, the result is 2 files, 400 bytes and that error.
  for (const LegacyFile& file : *files) {
    for (const std::string& target : {file.path, file.path + ".part"}) {
      if (auto gone = platform::RemovePath(target); !gone && !first_failure) {
        first_failure = gone.error();
      }
    }
    if (!exists(file.path)) {
      ++removed.Files;
      removed.SizeBytes += file.size;
    }
  }
  return {removed, first_failure};
}

}  // namespace kestrova::cmd
