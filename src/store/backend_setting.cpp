#include "store/backend_setting.hpp"

#include "config/paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::store {

std::string backendSettingPath() {
  return join_path({config::AppDataDir(), "backend.json"});
}

Result<std::optional<BackendSetting>> readBackendSetting() {
  auto text = platform::ReadRegularFile(backendSettingPath(), 64 << 10);
  if (!text) {
    if (text.error().is(ErrorKind::not_found)) {
      return std::optional<BackendSetting>();
    }
    return fail(Error::wrap("backend.json cannot be read", text.error()));
  }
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
                  .read("api", setting.API)
                  .read("model", setting.Model)
                  .read("apiKeyEnv", setting.APIKeyEnv)
                  .read("prompt", prompt)
                  .error();
  if (!read) {
    return damaged(read.error());
  }
  auto format = model::ParsePromptFormat(prompt, model::PromptFormat::chat_v1);
  if (!format) {
    return damaged(format.error());
  }
  setting.Prompt = *format;
  if (setting.URL.empty() || (setting.API != "llama-server" && setting.API != "openai")) {
    return damaged(Error("it names no server URL and API"));
  }
  return std::optional<BackendSetting>(std::move(setting));
}

Result<void> saveBackendSetting(const BackendSetting& setting) {
  JsonWriter out(2);
  out.begin_object()
      .field("url", setting.URL)
      .field("api", setting.API)
      .field("model", setting.Model)
      .field("apiKeyEnv", setting.APIKeyEnv)
      .field("prompt", model::to_string(setting.Prompt))
      .end_object();
  if (auto made = platform::CreateDirectories(config::AppDataDir()); !made) {
    return made;
  }
  return platform::WriteFileAtomically(backendSettingPath(), out.str() + "\n", 0600, ".tmp");
}

Result<bool> clearBackendSetting() {
  return platform::RemovePath(backendSettingPath());
}

Result<std::optional<ConfiguredBackend>> configuredBackend() {
  auto setting = readBackendSetting();
  if (!setting) {
    return fail(setting.error());
  }
  if (!*setting) {
    return std::optional<ConfiguredBackend>();
  }
  auto api = runtime::ParseRemoteAPI((*setting)->API);
  if (!api) {
    return fail(api.error());
  }
  // The file may have been edited by hand: its address is checked again.
  auto url = runtime::RemoteBaseURL((*setting)->URL);
  if (!url) {
    return fail(Error::wrap("backend.json names an address that is not used", url.error()));
  }
  ConfiguredBackend configured;
  configured.backend.url = *url;
  configured.backend.api = *api;
  configured.backend.model = (*setting)->Model;
  configured.prompt = (*setting)->Prompt;
  configured.keyVariable = (*setting)->APIKeyEnv;
  if (!configured.keyVariable.empty()) {
    auto key = platform::platformGetEnv(configured.keyVariable);
    if (!key || trim_space(*key).empty()) {
      return fail("the backend's API key variable " + configured.keyVariable +
                  " is not set in this environment");
    }
    configured.backend.apiKey = std::string(trim_space(*key));
  }
  return std::optional<ConfiguredBackend>(std::move(configured));
}

}  // namespace kestrova::store
