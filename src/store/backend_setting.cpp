/*
 * Keeps the user's choice of inference server as one small JSON record and turns it into the
 * values needed to connect. Saving replaces the whole record; reading checks its shape, API name
 * and prompt format. configured_backend builds on the reader, checks the address again and takes
 * the key from the environment at the time of the call. "Nothing chosen" travels as an empty
 * optional inside a successful Result, so callers can tell it from a choice that cannot be used.
 */
#include "store/backend_setting.hpp"

#include "config/paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::store {

std::string backend_setting_path() {
  return join_path({config::AppDataDir(), "backend.json"});
}

Result<std::optional<BackendSetting>> read_backend_setting() {
  auto text = platform::read_regular_file(backend_setting_path(), 64 << 10);
  if (!text) {
    if (text.error().is(ErrorKind::not_found)) {
      return std::optional<BackendSetting>();
    }
    return fail(Error::wrap("backend.json cannot be read", text.error()));
  }
  // Failures from here on concern the content of the file and not access to it, so they share one
  // wrapper.
  auto damaged = [](const Error& why) {
    return fail(
        Error::wrap("backend.json is damaged (run kestrova backend set or backend clear)", why));
  };
  auto parsed = parse_json(*text);
  if (!parsed) {
    return damaged(parsed.error());
  }
  if (!parsed->is_object()) {
    return damaged(json_record_error(*parsed, "backend setting"));
  }
  BackendSetting setting;
  std::string prompt;
  auto read = RecordReader(*parsed)
                  .read("url", setting.URL)
                  .read("api", setting.api)
                  .read("model", setting.Model)
                  .read("apiKeyEnv", setting.api_key_env)
                  .read("prompt", prompt)
                  .error();
  if (!read) {
    return damaged(read.error());
  }
  // save_backend_setting writes this name with model::to_string, so the two sides must keep the
  // same spelling.
  auto format = model::parse_prompt_format(prompt, model::PromptFormat::chat_v1);
  if (!format) {
    return damaged(format.error());
  }
  setting.prompt = *format;
  // The API names are compared exactly, so "OpenAI" is refused. An empty model or key variable
  // passes, since both have a meaning of their own.
  if (setting.URL.empty() || (setting.api != "llama-server" && setting.api != "openai")) {
    return damaged(Error("it names no server URL and API"));
  }
  return std::optional<BackendSetting>(std::move(setting));
}

Result<void> save_backend_setting(const BackendSetting& setting) {
  JsonWriter out(2);
  out.begin_object()
      .field("url", setting.URL)
      .field("api", setting.api)
      .field("model", setting.Model)
      .field("apiKeyEnv", setting.api_key_env)
      .field("prompt", model::to_string(setting.prompt))
      .end_object();
  // On a first save the data folder may not exist yet, and the write below needs it.
  if (auto made = platform::create_directories(config::AppDataDir()); !made) {
    return made;
  }
  return platform::write_file_atomically(backend_setting_path(), out.str() + "\n", 0600, ".tmp");
}

Result<bool> clear_backend_setting() {
  return platform::remove_path(backend_setting_path());
}

Result<std::optional<ConfiguredBackend>> configured_backend() {
  auto setting = read_backend_setting();
  if (!setting) {
    return fail(setting.error());
  }
  if (!*setting) {
    return std::optional<ConfiguredBackend>();
  }
  auto api = runtime::parse_remote_api((*setting)->api);
  if (!api) {
    return fail(api.error());
  }
  // The file may have been edited by hand: its address is checked again.
  auto url = runtime::remote_base_url((*setting)->URL);
  if (!url) {
    return fail(Error::wrap("backend.json names an address that is not used", url.error()));
  }
  ConfiguredBackend configured;
  configured.backend.url = *url;
  configured.backend.api = *api;
  configured.backend.model = (*setting)->Model;
  configured.prompt = (*setting)->prompt;
  configured.key_variable = (*setting)->api_key_env;
  // An empty name means that no key is used. A named variable that is unset or blank ends the call
  // here, before a request could go out without its key. Trimming drops a stray line end, so
  // "abc\n" is used as "abc".
  if (!configured.key_variable.empty()) {
    auto key = platform::platformGetEnv(configured.key_variable);
    if (!key || trim_space(*key).empty()) {
      return fail("the backend's API key variable " + configured.key_variable +
                  " is not set in this environment");
    }
    configured.backend.api_key = std::string(trim_space(*key));
  }
  return std::optional<ConfiguredBackend>(std::move(configured));
}

}  // namespace kestrova::store
