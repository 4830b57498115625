/*
 * Settles where model files lie on disk and which model channel is selected. managed_entry
 * replaces the path of a catalog entry with the one to use; checkManagedModel looks at the path as
 * it stands, so it needs an entry prepared that way. The selection is a small JSON record, checked
 * against the manifest passed in on reading and on saving. Reading falls back to "stable" with a
 * warning text, while saving refuses a channel the manifest does not have.
 */
#include "store/model_files.hpp"

#include "config/paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "store/user_models.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::store {

// The name must be one plain file name, so that the joined path stays directly inside the models
// folder. Both kinds of slash and a drive prefix are refused on every platform: "a\b.gguf" and
// "C:m.gguf" fail even where the system would allow them as names.
Result<std::string> managedModelPath(std::string_view name) {
  if (name.empty() || is_absolute_path(name) || base_name(name) != name || name == "." ||
      name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || (name.size() >= 2 && name[1] == ':')) {
    return fail("invalid model path in catalog");
  }
  return join_path({config::AppDataDir(), "models", name});
}

// A relative path is tried against the working directory, the executable's folder and that
// folder's parent, and the first that exists wins, whatever its kind. With the program in
// /opt/k/bin, "m.gguf" is looked for there after the working directory, then in /opt/k. When none
// exists, the path in the models folder is returned without a look at the disk, so callers must
// expect a missing file.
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
    if (!absolute) {
      continue;
    }
    auto info = platform::stat_path(*absolute);
    if (info && info->kind != platform::FileKind::missing) {
      return *absolute;
    }
  }
  return join_path({config::AppDataDir(), "models", path});
}

// A referenced entry carries the path to use itself, so the single-name rule of managedModelPath
// is not applied to it.
Result<std::string> model_file_path(const model::Entry& entry) {
  if (is_referenced(entry)) {
    return entry.Path;
  }
  return managedModelPath(entry.Path);
}

Result<model::Entry> managed_entry(const model::Entry& entry) {
  auto path = model_file_path(entry);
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

// Links are not followed, so a symbolic link counts as not regular and is reported as corrupt
// before model::Check gets the path. A missing file or a failed stat goes on to model::Check,
// which decides the status.
model::Status checkManagedModel(const model::Entry& entry) {
  auto info = platform::stat_path(entry.Path, platform::Links::no_follow);
  if (info && info->kind != platform::FileKind::missing &&
      info->kind != platform::FileKind::regular) {
    return model::Status{entry.ID, entry.Version, entry.Path, model::FileState::corrupt,
                         "model path must be a regular file managed by Kestrova"};
  }
  return model::Check(entry);
}

bool modelStateReady(model::FileState state) {
  return model::usable(state);
}

// Gives a usable answer in every case. An empty second text means that the record was good or that
// there is none yet; otherwise it tells why "stable" stands in for the saved choice.
ModelSelection read_model_selection(const model::Manifest& manifest) {
  // Only a regular file is read: a FIFO planted at the name would block the host.
  auto text = platform::read_regular_file(modelSelectionPath(), 1 << 20);
  if (!text) {
    if (text.error().is(ErrorKind::not_found)) {
      return {"stable", ""};
    }
    return {"stable", "model-selection.json cannot be read (" + text.error().message() +
                          "); the default model is used"};
  }
  auto channel = decode_model_selection(manifest, *text);
  if (!channel) {
    return {"stable", "model-selection.json is damaged (" + channel.error().message() +
                          "); the default model is used until a model is selected again"};
  }
  return {*channel, ""};
}

std::string selectedModelChannel(const model::Manifest& manifest) {
  return read_model_selection(manifest).channel;
}

Result<std::string> decode_model_selection(const model::Manifest& manifest, std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return fail("not a JSON object");
  }
  // Keys are matched as everywhere else: exact first, then without regard to case.
  std::string channel;
  // A missing or null channel leaves the name empty, and the lookup below decides whether the
  // manifest accepts that.
  if (const Json* value = find_member(*parsed, "channel")) {
    if (value->is_string()) {
      channel = value->get<std::string>();
    } else if (!value->is_null()) {
      return fail("the channel is not a string");
    }
  }
  if (manifest.Entry(channel) == nullptr) {
    return fail("unknown model channel " + quote(channel));
  }
  return channel;
}

// For callers that need a channel but not the reason for a fallback: the decoding error is
// dropped.
std::string parse_model_selection(const model::Manifest& manifest, std::string_view text) {
  return decode_model_selection(manifest, text).value_or("stable");
}

// Both sides are lowered, and the first match in manifest order is suggested in its own spelling:
// "MyModel" becomes "mymodel" and finds the channel "user/mymodel".
std::string unknown_channel_message(const model::Manifest& manifest, std::string_view channel) {
  std::string message = "unknown model channel " + quote(channel);
  const std::string wanted = ascii_lower(trim_space(channel));
  for (const model::Entry& entry : manifest.Models) {
    // A user model named without its "user/", or a channel in other letters.
    const std::string known = ascii_lower(entry.Channel);
    if (known == wanted || known == "user/" + wanted) {
      return message + "; did you mean " + entry.Channel + "?";
    }
  }
  return message + " (kestrova model list shows the models)";
}

Result<const model::Entry*> lookup_model_channel(const model::Manifest& manifest,
                                                 std::string_view channel) {
  // The pointer leads into the manifest's own entries, so the manifest must outlive it.
  const model::Entry* entry = manifest.Entry(trim_space(channel));
  if (entry == nullptr) {
    return fail(unknown_channel_message(manifest, channel));
  }
  return entry;
}

Result<bool> saveModelChannel(const model::Manifest& manifest, std::string_view channel) {
  std::string trimmed(trim_space(channel));
  if (manifest.Entry(trimmed) == nullptr) {
    return fail(unknown_channel_message(manifest, trimmed));
  }
  // Read before the write, since afterwards it would equal the new channel. It is the channel in
  // effect: with no record yet, saving "stable" writes the file but returns false, because nothing
  // changes for the user.
  std::string previous = selectedModelChannel(manifest);
  if (auto made = platform::create_directories(config::AppDataDir()); !made) {
    return fail(made.error());
  }
  JsonWriter out;
  out.begin_object().field("channel", trimmed).end_object();
  if (auto saved = platform::write_file_atomically(modelSelectionPath(), out.str(), 0600, ".tmp");
      !saved) {
    return fail(saved.error());
  }
  return trimmed != previous;
}

Result<model::Manifest> load_builtin_manifest() {
  return model::ParseManifest(model::builtin_catalog());
}

Result<model::Manifest> loadManifest() {
  auto catalog = load_catalog();
  if (!catalog) {
    return fail(catalog.error());
  }
  // A member of a local object is not moved on return by itself; without std::move the whole
  // manifest would be copied.
  return std::move(catalog->manifest);
}

}  // namespace kestrova::store
