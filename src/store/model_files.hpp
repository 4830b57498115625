// Model files in the data folder and the persisted model selection.
//
//   models/<catalog file name>          a managed model file
//   models/<catalog file name>.part     an unfinished download
//   models/<catalog file name>.lock     held by the process that downloads it
//   model-selection.json                {"channel":"..."}, written atomically, mode 0600
#pragma once

#include <string>
#include <string_view>

#include "model/catalog.hpp"
#include "util/error.hpp"

namespace kestrova::store {

// The full path of a managed model file; refuses anything that is not a bare file
// name ("invalid model path in catalog").
Result<std::string> managedModelPath(std::string_view name);

// The model file a translator or benchmark should open: an absolute path unchanged;
// else the first of (the path, beside the executable, in the executable's parent
// folder) that exists; else the data folder's "models" folder joined with it.
std::string resolveModelPath(const std::string& path);

std::string modelSelectionPath();

// Where an entry's file is: the path of a user model used where the user keeps it
// (absolute), else the managed path of its file name.
Result<std::string> model_file_path(const model::Entry& entry);

// The catalog entry with its `Path` replaced by the full path of its file.
Result<model::Entry> managed_entry(const model::Entry& entry);

// Check of a model's file (its full path): a symbolic link or anything but a regular
// file is "corrupt" and never followed; otherwise model::Check. (A file the user keeps
// elsewhere is recorded by its real path, so no link stands at its name.)
model::Status checkManagedModel(const model::Entry& entry);

// "verified" and "ready" are the usable states.
bool modelStateReady(model::FileState state);

// The selection as read from the data folder: the channel to use, and why the saved
// selection could not be used ("model-selection.json is damaged: ..."), which callers
// report; empty when it was used or none is saved.
struct ModelSelection {
  std::string channel;
  std::string problem;
};
ModelSelection read_model_selection(const model::Manifest& manifest);
// The saved channel if the catalog has it (as stored), else "stable". Never fails.
std::string selectedModelChannel(const model::Manifest& manifest);
// The channel a selection file's text names; an error when the text is not a selection
// of a channel the catalog has.
Result<std::string> decode_model_selection(const model::Manifest& manifest, std::string_view text);
// The channel a selection file's text names if the catalog has it, else "stable".
std::string parse_model_selection(const model::Manifest& manifest, std::string_view text);

// Saves the trimmed channel (which the catalog must have); returns whether the saved
// selection changed. A failed save leaves the previous selection.
Result<bool> saveModelChannel(const model::Manifest& manifest, std::string_view channel);

// The catalog lookup of the model operations: the channel trimmed, empty meaning the
// default channel; "unknown model channel %q" (the channel as given) when absent.
// "unknown model channel "x"", with the channel meant when it is a user model named
// without its "user/" (or in other letters), else where the models are listed.
std::string unknown_channel_message(const model::Manifest& manifest, std::string_view channel);
Result<const model::Entry*> lookup_model_channel(const model::Manifest& manifest,
                                                 std::string_view channel);

// Parses the built-in catalog.
Result<model::Manifest> load_builtin_manifest();
// The built-in catalog with the user's models (user_models.hpp); a user catalog that
// cannot be used is left out (load_catalog says why).
Result<model::Manifest> loadManifest();

}  // namespace kestrova::store
