// The inference server the user chose instead of a llama-server that Kestrova starts
// ("kestrova backend set"): kept as "backend.json" in the data folder, written through
// a unique temporary file. It names the variable that holds an API key, never the key.
#pragma once

#include <optional>
#include <string>

#include "model/prompt_format.hpp"
#include "runtime/remote.hpp"
#include "util/error.hpp"

namespace kestrova::store {

struct BackendSetting {
  std::string URL;          // the server's base address (no trailing "/", no "/v1")
  std::string api;          // "llama-server" or "openai" (chat completions)
  std::string Model;        // the model to ask for; empty: the server's own
  std::string api_key_env;  // the environment variable with the API key; empty: none
  model::PromptFormat prompt = model::PromptFormat::chat_v1;
};

std::string backend_setting_path();

// The saved setting; nullopt when none is saved; an error when the file cannot be
// read or is damaged ("backend.json is damaged: ...").
Result<std::optional<BackendSetting>> read_backend_setting();
Result<void> save_backend_setting(const BackendSetting& setting);
// Whether a setting was there to remove.
Result<bool> clear_backend_setting();

// The saved setting as a front door uses it: the server, its key read from the named
// variable, the prompt format. Nullopt when none is saved; an error when the file is
// damaged or the key's variable is not set in this environment.
struct ConfiguredBackend {
  runtime::RemoteBackend backend;
  model::PromptFormat prompt = model::PromptFormat::chat_v1;
  std::string key_variable;
};
Result<std::optional<ConfiguredBackend>> configured_backend();

}  // namespace kestrova::store
