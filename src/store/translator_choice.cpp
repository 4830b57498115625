#include "store/translator_choice.hpp"

#include "model/gguf.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/backend.hpp"
#include "runtime/prompt.hpp"
#include "runtime/remote.hpp"
#include "store/model_files.hpp"
#include "store/user_models.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::store {
namespace {

// What every "no model" hint points at: the command that adds one that exists.
constexpr std::string_view kAddModelHint =
    "kestrova model add (kestrova model recommended lists models to add), or kestrova setup";

// The entry of a model given by its file: a catalog entry when the file is one's own
// file in the models folder, else a model of its own (chat prompt).
Result<model::Entry> entry_for_file(const model::Manifest& catalog, const std::string& given) {
  const std::string path = resolveModelPath(given);
  auto info = platform::stat_path(path);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind == platform::FileKind::missing) {
    return fail("the model file " + path + " does not exist");
  }
  if (info->kind != platform::FileKind::regular) {
    return fail("the model file " + path + " is not a regular file");
  }
  for (const model::Entry& entry : catalog.Models) {
    auto own = model_file_path(entry);
    if (own && platform::platformSamePath(*own, path)) {
      model::Entry found = entry;
      found.Path = *own;
      return found;
    }
  }
  if (auto header = model::read_gguf_header(path); !header) {
    return fail(header.error());
  }
  std::string name = model::read_gguf_name(path).value_or("");
  std::string id = name_from_file_name(name.empty() ? base_name(path) : name + ".gguf");
  if (id.empty()) {
    id = name_from_file_name(base_name(path));
  }
  return model::Entry{.Channel = "",
                      .Name = name.empty() ? base_name(path) : name,
                      .ID = id,
                      .Version = file_version(path),
                      .Runtime = "llama.cpp",
                      .Path = path,
                      .SizeBytes = info->size,
                      .Description = "The model file " + path,
                      .named_prompt = model::PromptFormat::chat_v1};
}

}  // namespace

std::string environment_backend_word() {
  const std::string value = platform::platformGetEnvOrEmpty("KESTROVA_BACKEND");
  std::string_view trimmed = trim_space(value);
  return trimmed.empty() ? "auto" : std::string(trimmed);
}

bool names_model_file(std::string_view model) {
  return ascii_lower(trim_space(model)).ends_with(".gguf");
}

std::string file_version(const std::string& path, std::string_view sha256) {
  std::string version = sha256.empty() ? "" : std::string(sha256.substr(0, 12)) + "-";
  auto info = platform::stat_path(path);
  if (!info || info->kind != platform::FileKind::regular) {
    return version + "missing";
  }
  return version + strformat("%lld-%lld", static_cast<long long>(info->size),
                             static_cast<long long>(info->modified_ns / 1'000'000));
}

std::string TranslatorChoice::describe() const {
  if (options.fake) {
    return "the fake backend";
  }
  if (remote) {
    return "the server " + remote->backend.url;
  }
  if (!options.backend_url.empty()) {
    return "the llama-server at " + options.backend_url;
  }
  const std::string what = channel.empty() ? "model " + entry.ID : "model " + channel;
  return what + " (" + base_name(options.modelPath) + ")";
}

// One function on purpose: the order of the choices (the saved backend unless something
// else is asked for, a model file or channel named or selected, then what a llama-server
// of our own needs) is the rule, read top to bottom.
Result<TranslatorChoice> choose_translator(const TranslatorRequest& request) {
  auto builtin = load_builtin_manifest();
  if (!builtin) {
    return fail(Error::wrap("load model manifest", builtin.error()));
  }
  TranslatorChoice choice{.builtin = *builtin};
  choice.options.fake = request.fake;
  choice.options.backend_url = request.backend_url;
  // The word as the flag or KESTROVA_BACKEND gave it; one that names no backend is said
  // as what is missing (below), not a failure of the choice.
  const auto backend = runtime::ParseBackendMode(request.backend_word);
  choice.options.backend = backend.value_or(runtime::BackendMode::automatic);
  const std::string asked(trim_space(request.model));

  // A server chosen with `backend set`, unless the caller asks for something else.
  if (request.allow_configured && asked.empty() && !request.fake && request.backend_url.empty()) {
    auto configured = configured_backend();
    if (!configured) {
      choice.unusable = {TranslatorChoice::Missing::backend_setting, configured.error()};
      return choice;
    }
    if (*configured) {
      choice.remote = std::move(*configured);
      choice.entry.ID = runtime::remote_model_id(choice.remote->backend);
      choice.entry.Version = runtime::kRemoteModelVersion;
      choice.entry.named_prompt = choice.remote->prompt;
      choice.options.remote = choice.remote->backend;
      choice.options.prompt = choice.remote->prompt;
      return choice;
    }
  }

  Catalog catalog = merge_user_models(*builtin, read_user_catalog());
  if (!catalog.user_problem.empty()) {
    choice.problems.push_back(std::move(catalog.user_problem));
  }
  if (names_model_file(asked)) {
    auto entry = entry_for_file(catalog.manifest, asked);
    if (!entry) {
      return fail(entry.error());
    }
    choice.entry = std::move(*entry);
    choice.channel = choice.entry.Channel;
  } else {
    std::string channel = asked;
    if (channel.empty()) {
      ModelSelection selection = read_model_selection(catalog.manifest);
      if (!selection.problem.empty()) {
        choice.problems.push_back(std::move(selection.problem));
      }
      channel = selection.channel;
    }
    auto found = lookup_model_channel(catalog.manifest, channel);
    if (!found) {
      return fail(found.error());
    }
    choice.entry = **found;
    choice.channel = choice.entry.Channel;
    auto path = model_file_path(choice.entry);
    if (!path) {
      return fail(path.error());
    }
    choice.entry.Path = *path;
    // A user model's file may change under the same name: its version follows it.
    if (is_user_channel(choice.channel)) {
      choice.entry.Version = file_version(*path, choice.entry.SHA256);
    }
  }
  choice.options.modelPath = choice.entry.Path;
  choice.options.model_id = choice.entry.ID;
  choice.options.model_version = choice.entry.Version;
  choice.options.prompt = choice.entry.prompt();
  if (request.fake || !request.backend_url.empty()) {
    return choice;
  }

  // What a llama-server of our own needs, looked at before one starts.
  auto file = platform::stat_path(choice.entry.Path);
  if (!file || file->kind != platform::FileKind::regular) {
    const std::string which = choice.channel.empty() ? choice.entry.Path : choice.channel;
    if (choice.entry.URL.empty() && !is_user_channel(choice.channel)) {
      choice.unusable = {
          TranslatorChoice::Missing::model,
          Error("the model " + which + " is not on this machine (" + choice.entry.Path +
                "); add a model: " + std::string(kAddModelHint))};
    } else {
      choice.unusable = {
          TranslatorChoice::Missing::model,
          Error("the model file " + choice.entry.Path + " of " + which +
                " is missing; download it again (kestrova model download " + "--channel " + which +
                ") or add another: " + std::string(kAddModelHint))};
    }
    return choice;
  }
  if (!backend) {
    choice.unusable = {TranslatorChoice::Missing::runtime, backend.error()};
  } else if (auto runtimes = runtime::DiscoverRuntimeCandidates(*backend); !runtimes) {
    choice.unusable = {TranslatorChoice::Missing::runtime, runtimes.error()};
  }
  return choice;
}

}  // namespace kestrova::store
