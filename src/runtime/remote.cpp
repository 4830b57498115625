/*
 * Turns an address the user typed into a translator for a server that is already running. The
 * address is first cut to its base form, because the probe and the clients append their own paths
 * to it. The probe then finds out which API the server speaks and which model to use; it returns
 * these and leaves the backend record untouched, so new_remote_translator sees only what that
 * record holds. Chat-completions calls may overlap: they share the HTTP client and the last error,
 * and the latter is read and written only under its mutex.
 */
#include "runtime/remote.hpp"

#include <algorithm>

#include "config/version.hpp"
#include "runtime/llama_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;

// 1 << 20 is 1,048,576 bytes, the cap on one answer for both the probe and the chat client.
// Translate rejects an answer marked as truncated.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

HttpHeaders headers_for(const std::string& api_key) {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  // Without a key the Authorization header is left out altogether, not sent as a bare "Bearer ".
  if (!api_key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + api_key);
  }
  return headers;
}

// Why a request failed, without the address.
std::string reason(const Error& error) {
  // The callers put the address in their own message, so the first cause is preferred; an error
  // without causes has only its own message to give.
  return error.causes().empty() ? error.message() : error.causes().front().message();
}

}  // namespace

std::string_view to_string(RemoteAPI api) {
  return api == RemoteAPI::llama_server ? "llama-server" : "openai";
}

// Accepts exactly the two spellings that to_string returns; the match is case-sensitive, so
// "OpenAI" is an error.
Result<RemoteAPI> parse_remote_api(std::string_view text) {
  if (text == "llama-server") {
    return RemoteAPI::llama_server;
  }
  if (text == "openai") {
    return RemoteAPI::openai;
  }
  return fail("unknown backend API " + quote(text));
}

Result<std::string> remote_base_url(std::string_view url) {
  if (auto checked = require_trusted_url(url, "the backend URL"); !checked) {
    return fail(checked.error());
  }
  std::string base(trim_space(url));
  while (base.ends_with('/')) {
    base.pop_back();
  }
  if (base.ends_with("/v1")) {
    base.resize(base.size() - 3);
  }
  while (base.ends_with('/')) {
    base.pop_back();
  }
  return base;
}

// Reads the address, key and model of the backend but not its api field: the API is decided here,
// from the server's answers. The model list comes first because a failure there ends the probe,
// while a failure of the second request does not.
Result<RemoteProbe> probe_remote_backend(const Context& ctx, const RemoteBackend& backend,
                                         std::string_view key_variable) {
  HttpClient client(HttpClientOptions{.timeout = 10s, .max_body_bytes = kMaxAnswerBytes});
  const HttpHeaders headers = headers_for(backend.api_key);
  auto listed = client.send(ctx, {"GET", backend.url + "/v1/models", headers, ""});
  if (!listed) {
    // When the caller's context has ended, the original error is passed on, since advice about an
    // unreachable server would mislead.
    if (ctx.done()) {
      return fail(listed.error());
    }
    return fail("cannot reach the backend at " + backend.url + ": " + reason(listed.error()) +
                "; is the server running?");
  }
  if (listed->status == 401 || listed->status == 403) {
    return fail(strformat("the backend at %s refused the request (HTTP %d): ", backend.url.c_str(),
                          listed->status) +
                (backend.api_key.empty()
                     ? std::string("it wants an API key; put it in an environment variable and "
                                   "pass --api-key-env VARIABLE")
                     : "it did not accept the key in " + std::string(key_variable)));
  }
  if (listed->status != 200) {
    return fail(
        strformat("the backend at %s answered HTTP %d to GET /v1/models; is it a "
                  "llama-server or an OpenAI-compatible server?",
                  backend.url.c_str(), listed->status));
  }
  RemoteProbe probe;
  // The pointers taken from the document below point into it, so it has to stay alive until the
  // ids have been copied out.
  auto parsed = parse_json(listed->body);
  const Json* data = parsed && parsed->is_object() ? find_member(*parsed, "data") : nullptr;
  if (data == nullptr || !data->is_array()) {
    return fail("the backend at " + backend.url +
                " did not answer GET /v1/models with an OpenAI-compatible model list");
  }
  for (const Json& item : *data) {
    // Entries without a string id are skipped, not treated as errors, so the list may end up empty
    // even though the answer was well formed.
    const Json* id = item.is_object() ? find_member(item, "id") : nullptr;
    if (id != nullptr && id->is_string()) {
      probe.models.push_back(id->get<std::string>());
    }
  }
  // This request is optional: a transport error, another status or an unexpected body leaves the
  // API at its default, openai. Status 200 alone is not enough, because another kind of server
  // might answer this path too; the settings member must be there.
  auto props = client.send(ctx, {"GET", backend.url + "/props", headers, ""});
  if (props && props->status == 200) {
    auto record = parse_json(props->body);
    if (record && record->is_object() &&
        find_member(*record, "default_generation_settings") != nullptr) {
      probe.api = RemoteAPI::llama_server;
    }
  }
  const std::string listing = probe.models.empty() ? "none" : join(probe.models, ", ");
  if (!backend.model.empty()) {
    // A model that was asked for must match a listed id exactly, whichever API was found; asking
    // for "a" when the server lists "a:latest" fails.
    if (std::find(probe.models.begin(), probe.models.end(), backend.model) == probe.models.end()) {
      return fail("the backend at " + backend.url + " does not list the model " +
                  quote(backend.model) + "; it lists: " + listing);
    }
    probe.model = backend.model;
  } else if (probe.api == RemoteAPI::openai) {
    // With no model asked for, an openai server must list exactly one; zero or two and more are
    // errors. A llama-server skips this test and leaves the model empty.
    if (probe.models.size() != 1) {
      return fail(
          "the backend at " + backend.url + " lists " +
          (probe.models.empty() ? std::string("no models") : "several models (" + listing + ")") +
          "; choose one with --model NAME");
    }
    probe.model = probe.models.front();
  }
  return probe;
}

std::string remote_model_id(const RemoteBackend& backend) {
  return backend.model.empty() ? backend.url : backend.model;
}

std::shared_ptr<Translator> new_remote_translator(const RemoteBackend& backend, Profile profile) {
  // The id is replaced before the profile is moved into either client, so the results and health
  // records of the chat client name the requested model. Without one, the profile keeps the id it
  // came with.
  if (!backend.model.empty()) {
    profile.ModelID = backend.model;
  }
  if (backend.api == RemoteAPI::llama_server) {
    return LlamaClient::New({.base_url = backend.url,
                             .owner = ServerOwner::outside,
                             .backend_kind = "llama-server",
                             .profile = std::move(profile),
                             .api_key = backend.api_key});
  }
  return std::make_shared<ChatCompletionsClient>(backend, std::move(profile));
}

// Members are initialized in the order the class declares them. The format and the headers read
// profile_ and backend_, not the parameters, which have been moved from by then, so those two
// fields must stay declared first.
ChatCompletionsClient::ChatCompletionsClient(RemoteBackend backend, Profile profile)
    : backend_(std::move(backend)),
      profile_(std::move(profile)),
      format_(profile_.PromptTemplate),
      headers_(headers_for(backend_.api_key)),
      // The callers' contexts carry the limits of translations; this is a backstop.
      client_(HttpClientOptions{
          .timeout = 1h, .connect_timeout = 10s, .max_body_bytes = kMaxAnswerBytes}) {}

void ChatCompletionsClient::set_last_error(std::string text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

std::string ChatCompletionsClient::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

HealthRecord ChatCompletionsClient::Health(const Context& ctx) {
  HealthRecord health;
  health.APIVersion = std::string(APIVersion);
  health.HelperVersion = std::string(HelperVersion);
  // Starts from the last failed translation, which later successes do not clear, so a ready server
  // can still show an old error. A failed check replaces the text in this record only, not in the
  // stored field.
  health.LastError = last_error();
  auto response = client_.send(ctx, {"GET", backend_.url + "/v1/models", headers_, ""});
  bool ready = response && response->status == 200;
  if (!response) {
    health.LastError = "backend health check failed: " + reason(response.error());
  } else if (!ready) {
    health.LastError = strformat("backend health check failed: HTTP %d", response->status);
  }
  health.OK = ready;
  health.Backend = BackendState{"openai", ready, false};
  health.Model = ModelState{profile_.ModelID, profile_.ModelVersion,
                            ready ? ModelStatus::ready : ModelStatus::missing};
  health.Profile = profile_.Name;
  return health;
}

Result<TranslateResult> ChatCompletionsClient::Translate(const Context& ctx,
                                                         const TranslateRequest& request) {
  JsonWriter body;
  body.begin_object().field("max_tokens", profile_.NPredict).key("messages");
  write_json(body, build_chat_messages(format_, request.CurrentText, request.ContextLines));
  // The field is left out when no model is named, which leaves the choice to the server.
  if (!backend_.model.empty()) {
    body.field("model", backend_.model);
  }
  // Streaming is off because the answer is parsed below as one JSON document.
  body.field("stream", false).field("temperature", 0).end_object();
  auto response =
      client_.send(ctx, {"POST", backend_.url + "/v1/chat/completions", headers_, body.take()});
  if (!response) {
    // A request ended by its caller says nothing about the server, so it is not stored as the last
    // error.
    if (ctx.done()) {
      return fail(response.error());
    }
    set_last_error("backend request failed: " + reason(response.error()));
    return fail(Error::with_cause(
        "the server at " + backend_.url + " did not answer: " + reason(response.error()),
        err_backend_timeout()));
  }
  if (response->status != 200) {
    set_last_error(strformat("backend status %d", response->status));
    return fail(Error::with_cause(
        strformat("the server at %s answered HTTP %d", backend_.url.c_str(), response->status) +
            server_error_message(response->body),
        err_backend_error()));
  }
  auto parsed = parse_json(response->body);
  const Json* choices = parsed && parsed->is_object() ? find_member(*parsed, "choices") : nullptr;
  // Each step down to choices[0].message.content checks the type first and yields null on a
  // mismatch; the emptiness test must come before front(), which is undefined on an empty array.
  const Json* message =
      choices != nullptr && choices->is_array() && !choices->empty() && choices->front().is_object()
          ? find_member(choices->front(), "message")
          : nullptr;
  const Json* content =
      message != nullptr && message->is_object() ? find_member(*message, "content") : nullptr;
  // All shape errors end here as one malformed-JSON error. An empty string passes, since only a
  // missing or non-string content is refused.
  if (response->truncated || content == nullptr || !content->is_string()) {
    set_last_error("backend returned malformed JSON");
    return fail(err_backend_malformed_json());
  }
  const std::string raw = content->get<std::string>();
  std::string translation =
      format_ == PromptFormat::chat_v1 ? clean_chat_translation(raw) : CleanTranslation(raw);
  return TranslateResult{std::move(translation), runtime::CacheUse::miss, false, profile_.ModelID};
}

}  // namespace kestrova::runtime
