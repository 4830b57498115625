// `kestrova backend set|show|clear`: the inference server to translate with instead of
// a llama-server that Kestrova starts.
#include <iostream>

#include "cmd/kestrova/app.hpp"
#include "platform/platform.hpp"
#include "runtime/prompt.hpp"
#include "runtime/remote.hpp"
#include "store/backend_setting.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

namespace {

// Saves, shows and removes the stored choice of inference server. Setting it is the one path here
// that asks the server anything: the URL, prompt format and key variable are checked first, then
// the server is probed for at most ten seconds, and the setting is saved from the probe's answer.
// A step that fails before the save returns its error and leaves an earlier setting in place. The
// handlers share no state in memory; they meet only in the stored setting, which holds the name of
// the key's variable and not the key.
constexpr Duration kProbeLimit = std::chrono::seconds(10);

}  // namespace

Result<void> backend_set(const Args& args) {
  FlagSet flags("backend set");
  const std::string& model =
      flags.add_string("model", "", "model to ask the server for (default: the one it lists)");
  const std::string& key_env = flags.add_string(
      "api-key-env", "", "environment variable that holds the server's API key (never stored)");
  const std::string& prompt =
      flags.add_string("prompt", "", "prompt format: chat or subtitle-v1 (default: chat)");
  // The option references above hold what the user typed only after this call, so none of them may
  // be read earlier.
  auto given = parse_flags_and_one_argument(flags, args, "URL, such as http://127.0.0.1:11434");
  if (!given) {
    return fail(given.error());
  }
  auto url = runtime::remote_base_url(*given);
  if (!url) {
    return fail(url.error());
  }
  // Parsed before the probe, so a mistyped format fails without a wait for the server.
  auto format = model::parse_prompt_format(prompt, model::PromptFormat::chat_v1);
  if (!format) {
    return fail(format.error());
  }
  runtime::RemoteBackend backend{.url = *url, .model = std::string(trim_space(model))};
  const std::string variable(trim_space(key_env));
  // Leaving out --api-key-env means a server without a key. A variable that is named but unset, or
  // holds only spaces, stops the command before anything is sent.
  if (!variable.empty()) {
    auto key = platform::platformGetEnv(variable);
    if (!key || trim_space(*key).empty()) {
      return fail("the API key variable " + variable + " is not set; export it and try again");
    }
    backend.api_key = std::string(trim_space(*key));
  }
  // std::endl flushes, so this line is on screen while the probe waits.
  ui::output() << "  Asking " << ui::Bold(*url) << " what it serves..." << std::endl;
  auto probe = runtime::probe_remote_backend(Context::background().with_timeout(kProbeLimit),
                                             backend, variable);
  if (!probe) {
    return fail(probe.error());
  }
  // The model and API come from the probe, not from the options. The key itself goes only into
  // `backend`, for the probe.
  store::BackendSetting setting{.URL = *url,
                                .api = std::string(runtime::to_string(probe->api)),
                                .Model = probe->model,
                                .api_key_env = variable,
                                .prompt = *format};
  if (auto saved = store::save_backend_setting(setting); !saved) {
    return fail(saved.error());
  }
  ui::PrintBlank();
  ui::output() << ui::OK("\u2713 Backend set") << '\n';
  ui::PrintRow("Server", setting.URL);
  ui::PrintRow("API", setting.api);
  ui::PrintRow("Model", setting.Model.empty() ? "(the server's own)" : setting.Model);
  ui::PrintRow("Prompt", std::string(model::to_string(setting.prompt)));
  if (!variable.empty()) {
    ui::PrintRow("API key", "from $" + variable);
  }
  ui::PrintBlank();
  ui::PrintDetail(
      "The browser uses it from its next start of the helper; kestrova backend clear "
      "goes back to the local runtime.");
  return {};
}

Result<void> backend_show(const Args& args) {
  FlagSet flags("backend show");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // Two layers: the outer result fails when the setting cannot be read, while an empty optional
  // inside it means that none is saved, which is a normal report.
  auto setting = store::read_backend_setting();
  if (!setting) {
    return fail(setting.error());
  }
  const std::optional<store::BackendSetting>& s = *setting;
  return emit_report(
      json,
      [&](JsonWriter& out) {
        // "configured" is written in both cases and the other keys only for a saved setting, so a
        // reader must test it first: without one the object is just {"configured":false}.
        out.begin_object().field("configured", s.has_value());
        if (s) {
          out.field("url", s->URL)
              .field("api", s->api)
              .field("model", s->Model)
              .field("apiKeyEnv", s->api_key_env)
              .field("prompt", model::to_string(s->prompt));
        }
        out.end_object();
      },
      [&] {
        if (!s) {
          ui::output() << "  No backend set: Kestrova runs llama-server with the selected model.\n";
          return;
        }
        ui::PrintRow("Server", s->URL);
        ui::PrintRow("API", s->api);
        ui::PrintRow("Model", s->Model.empty() ? "(the server's own)" : s->Model);
        ui::PrintRow("Prompt", model::to_string(s->prompt));
        if (!s->api_key_env.empty()) {
          ui::PrintRow("API key", "from $" + s->api_key_env);
        }
      },
      true, "");
}

Result<void> backend_clear(const Args& args) {
  FlagSet flags("backend clear");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // The value tells whether there was a setting to remove. False still counts as success, so
  // clearing twice is harmless.
  auto removed = store::clear_backend_setting();
  if (!removed) {
    return fail(removed.error());
  }
  ui::output() << ui::OK(*removed ? "\u2713 Backend cleared" : "\u2713 No backend was set") << '\n';
  ui::PrintDetail("Kestrova runs llama-server with the selected model.");
  return {};
}

}  // namespace kestrova::cmd
