/*
 * Turns catalog names into paths below the application's data directory and keeps the chosen
 * channel in a small JSON file there. An entry goes through managedEntry to get its full path,
 * then checkManagedModel, whose state modelStateReady judges. Reading the selection falls back to
 * "stable" instead of reporting an error, whereas saving it reports each failed step that would
 * lose the choice.
 */
#include "cmd/kestrova/model_selection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "config/paths.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

// Accepts a plain file name, so a catalog entry cannot point outside the models directory:
// "m.gguf" passes, while "a/m.gguf", ".." and "c:m.gguf" are refused.
Result<std::string> managedModelPath(std::string_view name) {
  if (name.empty() || is_absolute_path(name) || base_name(name) != name || name == "." ||
      name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || (name.size() >= 2 && name[1] == ':')) {
    return fail("invalid model path in catalog");
  }
  return join_path({config::AppDataDir(), "models", name});
}

// An absolute path is returned unexamined. For "m.gguf" and a program in /opt/k/bin, the working
// directory, /opt/k/bin and /opt/k are tried in that order. If none has it, the path in the models
// directory is returned whether or not it exists.
std::string resolveModelPath(const std::string& path) {
  if (is_absolute_path(path)) {
    return path;
  }
  std::vector<std::string> candidates{path};
  if (auto exe = platform::platformExecutablePath()) {
    std::string dir = dir_name(*exe);
    candidates.push_back(join_path({dir, path}));
    candidates.push_back(join_path({dir_name(dir), path}));
  }
  for (const std::string& candidate : candidates) {
    auto absolute = absolute_path(candidate);
    std::error_code ec;
    // The error_code overload makes a failed lookup count as not found instead of throwing.
    if (absolute && std::filesystem::exists(*absolute, ec)) {
      return *absolute;
    }
  }
  return join_path({config::AppDataDir(), "models", path});
}

// Apply it once: the copy's path is absolute, and managedModelPath would refuse it a second time.
Result<model::Entry> managedEntry(const model::Entry& entry) {
  auto path = managedModelPath(entry.Path);
  if (!path) {
    return fail(path.error());
  }
  model::Entry managed = entry;
  managed.Path = *path;
  return managed;
}

std::string modelSelectionPath() {
  return join_path({config::AppDataDir(), "model-selection.json"});
}

model::Status checkManagedModel(const model::Entry& entry) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a good model is still "corrupt". When lstat fails,
  // as for a missing file, model::Check decides the state.
  if (::lstat(entry.Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return model::Status{entry.ID, entry.Version, entry.Path, "corrupt",
                         "model path must be a regular file managed by Kestrova"};
  }
  return model::Check(entry);
}

bool modelStateReady(std::string_view state) {
  return state == "verified" || state == "ready";
}

std::string selectedModelChannel(const model::Manifest& manifest) {
  std::FILE* file = std::fopen(modelSelectionPath().c_str(), "rb");
  if (file == nullptr) {
    return "stable";
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
    text.append(buf, n);
  }
  std::fclose(file);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return "stable";
  }
  // Keys are matched as everywhere else: exact first, then without regard to case.
  std::string channel;
  if (const Json* value = find_member(*parsed, "channel")) {
    if (value->is_string()) {
      channel = value->get<std::string>();
    } else if (!value->is_null()) {
      return "stable";
    }
  }
  // A saved channel that the catalog does not know counts as no selection.
  if (manifest.Entry(channel) == nullptr) {
    return "stable";
  }
  return channel;
}

// The returned pointer is valid as long as the manifest. Spaces around the channel are ignored in
// the lookup but kept in the error message.
Result<const model::Entry*> lookupModelChannel(const model::Manifest& manifest,
                                               std::string_view channel) {
  const model::Entry* entry = manifest.Entry(trim_space(channel));
  if (entry == nullptr) {
    return fail("unknown model channel " + quote(channel));
  }
  return entry;
}

Result<bool> saveModelChannel(const model::Manifest& manifest, std::string_view channel) {
  std::string trimmed(trim_space(channel));
  if (manifest.Entry(trimmed) == nullptr) {
    return fail("unknown model channel " + quote(trimmed));
  }
  // Read before the file is replaced, for the comparison at the end. Saving "stable" when no file
  // exists writes one, yet returns false, because "stable" was already in effect.
  std::string previous = selectedModelChannel(manifest);
  std::error_code ec;
  std::filesystem::create_directories(config::AppDataDir(), ec);
  if (ec) {
    return fail(Error::from_errno(ec.value(), "mkdir " + config::AppDataDir()));
  }
  JsonWriter out;
  out.begin_object().field("channel", trimmed).end_object();
  const std::string path = modelSelectionPath();
  // Written beside the target and then renamed over it, so a reader finds the old selection or the
  // new one, not a partial file.
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(Error::from_errno(errno, "open " + temporary));
  }
  ::fchmod(fd, 0600);
  const std::string& text = out.str();
  ssize_t written = ::write(fd, text.data(), text.size());
  // Saved at once, because close may overwrite errno. A short write sets no errno and is reported
  // as EIO.
  int write_errno = errno;
  if (::close(fd) != 0 || written != static_cast<ssize_t>(text.size())) {
    std::remove(temporary.c_str());
    return fail(Error::from_errno(written < 0 ? write_errno : EIO, "write " + temporary));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(temporary.c_str());
    return fail(Error::from_errno(e, "rename " + temporary + " " + path));
  }
  return trimmed != previous;
}

Result<model::Manifest> loadManifest() {
  return model::ParseManifest(model::BuiltinCatalog());
}

}  // namespace kestrova::cmd
