// Models the user adds: a GGUF file on this machine (used where it is), a file at an
// https address, or a file on the Hugging Face Hub (both downloaded into the models
// folder and verified against their SHA-256 digest). They are kept in a user catalog
// in the data folder, in the built-in catalog's schema, each under the channel
// "user/NAME", and merged after the built-in models (a built-in channel wins).
//
//   user-models.json        the user catalog, written through unique temporary files
//   user-models.json.lock   held by a process while it rewrites the user catalog
//   models/user-NAME.gguf   a downloaded user model
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalog.hpp"
#include "store/model_store.hpp"
#include "transfer/download.hpp"
#include "util/context.hpp"

namespace kestrova::store {

inline constexpr std::string_view kUserChannelPrefix = "user/";

bool is_user_channel(std::string_view channel);
// A user model used where the user keeps it (its path is absolute): its file is never
// deleted by Kestrova.
bool is_referenced(const model::Entry& entry);

std::string user_catalog_path();

// The user catalog as read from the data folder, and why it cannot be used when it
// cannot ("user-models.json is damaged: ..."); no file is an empty catalog.
struct UserCatalog {
  std::vector<model::Entry> models;
  std::string problem;
};
UserCatalog read_user_catalog();

// `builtin` with the user's models after it; a user entry whose channel does not start
// with "user/" or that the catalog has already is left out and named in `problem`.
struct Catalog {
  model::Manifest manifest;
  std::string user_problem;
};
Catalog merge_user_models(model::Manifest builtin, const UserCatalog& user);
// The built-in catalog merged with the user catalog of the data folder; fails only
// when the built-in catalog cannot be read.
Result<Catalog> load_catalog();

// The model a translator works with: the channel asked for, or else the saved selection,
// looked up in the built-in catalog merged with the user's. `problems` says what could
// not be used on the way (a damaged user catalog or selection); callers report it.
struct ChosenModel {
  model::Manifest builtin;
  model::Entry entry;  // from `builtin` merged with the user's models
  std::string path;    // the entry's model file
  std::vector<std::string> problems;
};
Result<ChosenModel> choose_model(std::string_view channel = {});

struct AddModelRequest {
  std::string source;  // a .gguf path, an https:// address or "hf:OWNER/REPO/FILE.gguf[@REV]"
  std::string name;    // empty: made from the file name
  std::string sha256;  // required for an https:// address; checked when given
  model::PromptFormat prompt = model::PromptFormat::chat_v1;
};

struct AddModelEvents {
  // Before the Hub's listing is asked (the reference as given).
  std::function<void(const std::string& reference)> resolving;
  // Before a local file given with --sha256 is hashed.
  std::function<void()> hashing;
  DownloadEvents download;
};

// Adds a model to the user catalog and returns its entry (its file's full path in
// `Path`). Nothing is written when anything fails: the catalog, the selection and
// earlier files stay as they were, and a download that fails its check leaves no file.
Result<model::Entry> add_user_model(const Context& ctx, const AddModelRequest& request,
                                    const AddModelEvents& events = {},
                                    const transfer::Limits& limits = {});

// Takes a user model out of the user catalog (its file is the caller's business).
Result<void> forget_user_model(std::string_view channel);

// The name a model gets from its file's name when none is given: lower case, letters,
// digits, '.', '-' and '_', at most 64 characters ("qwen2.5-1.5b-instruct-q4_k_m").
std::string name_from_file_name(std::string_view file);

}  // namespace kestrova::store
