#include "cmd/kestrova/model_management.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "cmd/kestrova/model_selection.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

// Deletes a file; an absent file is not an error.
Result<bool> remove_if_present(const std::string& path) {
  if (std::remove(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return fail(Error::from_errno(errno, "remove " + path));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<modelManager> newModelManager(model::Manifest manifest) {
  return std::make_shared<modelManager>(std::move(manifest));
}

Result<std::vector<nativehost::ModelInfo>> modelManager::list() {
  std::lock_guard lock(mu);
  const std::string selected = selectedModelChannel(manifest);
  std::vector<nativehost::ModelInfo> models;
  for (const model::Entry& entry : manifest.Models) {
    auto path = managedModelPath(entry.Path);
    if (!path) {
      return fail(path.error());
    }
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
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return fail(Error::from_errno(errno, "lstat " + *path));
      }
      struct stat part {};
      if (::stat((*path + ".part").c_str(), &part) == 0) {
        info.State = "partial";
        info.CanRemove = true;
      } else if (errno != ENOENT) {
        return fail(Error::from_errno(errno, "stat " + *path + ".part"));
      }
    } else {
      info.State = "downloaded";
      if (!S_ISREG(st.st_mode) ||
          (entry.SizeBytes > 0 && entry.SizeBytes != static_cast<std::int64_t>(st.st_size))) {
        info.State = "corrupt";
      }
      info.CanRemove = !(info.Selected && info.State == "downloaded");
    }
    models.push_back(std::move(info));
  }
  return models;
}

Result<model::Entry> modelManager::managedEntryForChannel(std::string_view channel) const {
  auto entry = lookupModelChannel(manifest, channel);
  if (!entry) {
    return fail(entry.error());
  }
  return managedEntry(**entry);
}

Result<bool> modelManager::selectModel(std::string_view channel) {
  std::lock_guard lock(mu);
  auto managed = managedEntryForChannel(channel);
  if (!managed) {
    return fail(managed.error());
  }
  if (!modelStateReady(checkManagedModel(*managed).State)) {
    return fail("model " + quote(managed->Name) + " is not downloaded and verified");
  }
  return saveModelChannel(manifest, channel);
}

Result<bool> modelManager::downloadModel(std::string_view channel) {
  std::lock_guard lock(mu);
  auto entry = lookupModelChannel(manifest, channel);
  if (!entry) {
    return fail(entry.error());
  }
  bool restart_required = (*entry)->Channel == selectedModelChannel(manifest);
  if (auto downloaded = downloadModelEntry(nullptr, **entry, limits); !downloaded) {
    return fail(downloaded.error());
  }
  return restart_required;
}

Result<void> modelManager::removeModel(std::string_view channel) {
  std::lock_guard lock(mu);
  auto managed = managedEntryForChannel(channel);
  if (!managed) {
    return fail(managed.error());
  }
  if (managed->Channel == selectedModelChannel(manifest) &&
      modelStateReady(checkManagedModel(*managed).State)) {
    return fail("switch to another downloaded model before removing the active model");
  }
  for (const std::string& file : {managed->Path, managed->Path + ".part"}) {
    if (auto removed = remove_if_present(file); !removed) {
      return fail(removed.error());
    }
  }
  return {};
}

Result<std::vector<modelManager::LegacyFile>> modelManager::legacyFiles() {
  std::set<std::string> catalog_paths;
  for (const model::Entry& entry : manifest.Models) {
    catalog_paths.insert(entry.Path);
  }
  std::vector<LegacyFile> files;
  for (const std::string& name : manifest.LegacyFiles) {
    if (catalog_paths.contains(name)) {
      continue;
    }
    auto path = managedModelPath(name);
    if (!path) {
      return fail(path.error());
    }
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return fail(Error::from_errno(errno, "lstat " + *path));
    }
    if (S_ISREG(st.st_mode)) {
      files.push_back({*path, static_cast<std::int64_t>(st.st_size)});
    }
  }
  return files;
}

Result<nativehost::LegacyInfo> modelManager::legacy() {
  std::lock_guard lock(mu);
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
  std::lock_guard lock(mu);
  nativehost::LegacyInfo removed;
  const model::Entry* selected = manifest.Entry(selectedModelChannel(manifest));
  if (selected == nullptr) {
    return {removed, Error("selected model is not in the catalog")};
  }
  auto managed = managedEntry(*selected);
  if (!managed) {
    return {removed, managed.error()};
  }
  if (checkManagedModel(*managed).State != "verified") {
    return {removed, Error("selected model " + quote(selected->Name) +
                           " is not verified; keeping legacy models")};
  }
  auto files = legacyFiles();
  if (!files) {
    return {removed, files.error()};
  }
  std::optional<Error> first_failure;
  for (const LegacyFile& file : *files) {
    for (const std::string& target : {file.path, file.path + ".part"}) {
      if (auto gone = remove_if_present(target); !gone && !first_failure) {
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
