// What a front door translates with, chosen the same way for every one of them (the
// native host, serve, translate, benchmark, doctor's deep check): the server chosen
// with `kestrova backend set` when one is set and nothing else is asked for, else the
// model asked for (a channel, "stable" or "user/NAME", or a GGUF file by its path), else
// the saved selection; with the model's id, version and prompt format, which key every
// translation it makes, and what is missing before anything starts.
//
// A GGUF file given by path that is not the file of a catalog entry is a model of its
// own: its id is its own name (the file's "general.name", else its file name), its
// version changes whenever the file does (its size and modification time), and it gets
// the chat prompt. A user model's version changes with its file too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/catalog.hpp"
#include "runtime/assembly.hpp"
#include "store/backend_setting.hpp"
#include "util/error.hpp"

namespace kestrova::store {

// The backend word the environment asks for (KESTROVA_BACKEND), "auto" when it asks
// for none.
std::string environment_backend_word();

struct TranslatorRequest {
  std::string model;                  // a channel or a .gguf path; empty: the saved selection
  bool fake = false;                  // the in-process fake backend (tests, the demo)
  std::string backend_url;            // a llama-server to use as it is (development)
  std::string backend_word = "auto";  // "auto", "cpu" or "cuda"
  // Whether a server chosen with `backend set` may be used: not when the caller names
  // a model (or --fake-backend or --backend-url, which win anyway).
  bool allow_configured = true;
};

struct TranslatorChoice {
  // For runtime::buildTranslator; the caller adds its own slots, processors and report.
  runtime::TranslatorOptions options;
  model::Entry entry;   // the model; for a server, its name as the server's model
  std::string channel;  // the model's channel; empty for a file by path or a server
  std::optional<ConfiguredBackend> remote;  // the server chosen with `backend set`
  model::Manifest builtin;                  // the built-in catalog (for the model store)
  std::vector<std::string> problems;        // what could not be used on the way (told)
  // Why nothing can be translated, found before anything starts, with the command that
  // mends it. A front door that serves more than translations (the native host)
  // reports it in its answers; the others fail with it.
  enum class Missing { backend_setting, model, runtime };
  struct Unusable {
    Missing what;
    Error error;
  };
  std::optional<Unusable> unusable;

  // "model user/chat (Qwen2.5-1.5B-Instruct)", "server http://host:8080", ...
  std::string describe() const;
};

// Fails only for what the user asked for and cannot be (an unknown channel, a path that
// is no GGUF file, a catalog that cannot be read); what is missing is `unusable`.
Result<TranslatorChoice> choose_translator(const TranslatorRequest& request);

// Whether `model` names a file rather than a channel: it ends with ".gguf".
bool names_model_file(std::string_view model);

// The version of a model file by what changes with its content: its size and
// modification time ("<size>-<mtime in ms>"), after its digest when known.
std::string file_version(const std::string& path, std::string_view sha256 = {});

}  // namespace kestrova::store
