#include "runtime/llama_client.hpp"

#include <system_error>
#include <thread>

#include "config/version.hpp"
#include "runtime/prompt.hpp"
#include "util/text.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxResponseBytes = 1 << 20;
// The callers' contexts carry the limits of translations (a cue on screen, a call kept
// for the cache, a file's cue); this is only a backstop behind them.
constexpr auto kRequestTimeout = 1h;
constexpr auto kConnectTimeout = 10s;
// What is read of an answer that is not a success, for its error message.
constexpr std::size_t kMaxErrorBodyBytes = 2048;
constexpr auto kPrefillTimeout = 120s;

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

// Why a request to llama-server failed, without its address: the text goes into
// health records that callers of the front doors read.
std::string failure_reason(std::string_view what, const Error& error) {
  if (!error.causes().empty()) {
    return std::string(what) + ": " + error.causes().front().message();
  }
  return std::string(what);
}

HttpHeaders request_headers(const std::string& api_key) {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  if (!api_key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + api_key);
  }
  return headers;
}

// The longest common beginning of two texts, cut back to a whole UTF-8 character.
std::string common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) {
    ++n;
  }
  while (n > 0 && n < a.size() && (static_cast<unsigned char>(a[n]) & 0xC0) == 0x80) {
    --n;
  }
  return std::string(a.substr(0, n));
}

// The cause of a failed request, without the request itself ("couldn't connect to
// server: connection refused").
std::string cause_text(const Error& error) {
  return error.causes().empty() ? error.message() : error.causes().front().message();
}

}  // namespace

// ": " and the message of a server's error answer ({"error":{"message":...}} as
// llama-server and OpenAI-compatible servers write it, or a short plain text); nothing
// when it has none.
std::string server_error_message(std::string_view body) {
  std::string text;
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
    const Json* error = find_member(*parsed, "error");
    const Json* message =
        error != nullptr && error->is_object() ? find_member(*error, "message") : nullptr;
    if (message != nullptr && message->is_string()) {
      text = message->get<std::string>();
    } else if (error != nullptr && error->is_string()) {
      text = error->get<std::string>();
    }
  } else if (!body.empty() && body.front() != '{' && body.front() != '<') {
    text = std::string(trim_space(body));
  }
  if (text.empty()) {
    return "";
  }
  return ": " + excerpt(text, 200);
}

LlamaClient::LlamaClient(LlamaClientOptions options)
    : BaseURL(trim_trailing_slashes(std::move(options.base_url))),
      profile(std::move(options.profile)),
      owner(options.owner),
      BackendKind(std::move(options.backend_kind)),
      HTTPClient(HttpClientOptions{.timeout = kRequestTimeout,
                                   .connect_timeout = kConnectTimeout,
                                   .max_body_bytes = kMaxResponseBytes}),
      prefill_client_(
          HttpClientOptions{.timeout = kPrefillTimeout, .max_body_bytes = kMaxResponseBytes}),
      completion_url_(BaseURL + "/completion"),
      format_(profile.PromptTemplate),
      headers_(request_headers(options.api_key)) {}

LlamaClient::~LlamaClient() {
  {
    std::lock_guard lock(prefill_mu_);
    prefill_stopping_ = true;
  }
  prefill_lifetime_.cancel();
  prefill_wake_.notify_all();
  if (prefill_thread_.joinable()) {
    prefill_thread_.join();
  }
}

std::shared_ptr<LlamaClient> LlamaClient::New(LlamaClientOptions options) {
  return std::shared_ptr<LlamaClient>(new LlamaClient(std::move(options)));
}

std::shared_ptr<LlamaClient> LlamaClient::NewLlamaClientWithBackend(std::string base_url,
                                                                    ServerOwner owner,
                                                                    std::string backend_kind,
                                                                    Profile profile) {
  return New({.base_url = std::move(base_url),
              .owner = owner,
              .backend_kind = std::move(backend_kind),
              .profile = std::move(profile)});
}

std::shared_ptr<LlamaClient> LlamaClient::NewLlamaClient(std::string base_url, ServerOwner owner,
                                                         Profile profile) {
  return NewLlamaClientWithBackend(std::move(base_url), owner, "llama.cpp", std::move(profile));
}

std::string LlamaClient::LastError() const {
  std::shared_lock lock(mu_);
  return last_error_;
}

void LlamaClient::setLastError(std::string text) {
  std::unique_lock lock(mu_);
  last_error_ = std::move(text);
}

Result<std::string> LlamaClient::render(const Context& ctx, HttpClient& client,
                                        const std::vector<ChatMessage>& messages) {
  JsonWriter body;
  body.begin_object().key("messages");
  write_json(body, messages);
  body.end_object();
  auto response = client.send(ctx, {"POST", BaseURL + "/apply-template", headers_, body.take()});
  if (!response) {
    if (ctx.done()) {
      return fail(response.error());
    }
    return fail(Error::with_cause(
        "llama-server at " + BaseURL + " did not answer: " + cause_text(response.error()),
        err_backend_timeout()));
  }
  if (response->status != 200) {
    return fail(
        Error::with_cause(strformat("llama-server at %s could not apply the chat template: HTTP %d",
                                    BaseURL.c_str(), response->status) +
                              server_error_message(response->body),
                          err_backend_error()));
  }
  auto parsed = parse_json(response->body);
  const Json* prompt = parsed && parsed->is_object() ? find_member(*parsed, "prompt") : nullptr;
  if (prompt == nullptr || !prompt->is_string()) {
    return fail(Error::with_cause("llama-server's /apply-template answer has no prompt",
                                  err_backend_malformed_json()));
  }
  return prompt->get<std::string>();
}

Result<std::string> LlamaClient::prompt_for(const Context& ctx, const TranslateRequest& request) {
  if (format_ == PromptFormat::subtitle_v1) {
    return BuildPrompt(request.CurrentText, request.ContextLines);
  }
  auto rendered = render(ctx, HTTPClient,
                         build_chat_messages(format_, request.CurrentText, request.ContextLines));
  if (!rendered && rendered.error().is(ErrorKind::coded)) {
    setLastError(rendered.error().message());  // callers are told its code
  }
  return rendered;
}

// One function on purpose: the body, the bounded read of the answer and each way the
// server can fail share the status and the bytes read, and each failure sets the
// client's last error as it is told.
Result<TranslateResult> LlamaClient::Translate(const Context& ctx,
                                               const TranslateRequest& request) {
  auto prompt = prompt_for(ctx, request);
  if (!prompt) {
    return fail(prompt.error());
  }
  JsonWriter body;
  body.begin_object()
      .field("cache_prompt", profile.CachePrompt)
      .field("n_predict", profile.NPredict)
      .field("prompt", *prompt);
  if (format_ == PromptFormat::subtitle_v1) {
    body.key("stop").begin_array().value("<|im_end|>").end_array();
  }
  body.field("temperature", 0).end_object();

  // Which stage a failure happened in decides how it is reported.
  int status = 0;
  bool responded = false;
  std::string content_bytes;
  const Error stop_reading("response body not read");
  auto on_response = [&](int s, const HttpHeaders&) -> Result<void> {
    responded = true;
    status = s;
    return {};
  };
  auto on_data = [&](std::string_view data) -> Result<void> {
    // A failure's body is read only as far as its message needs.
    const std::size_t limit = status == 200 ? kMaxResponseBytes : kMaxErrorBodyBytes;
    std::size_t room = limit - std::min(limit, content_bytes.size());
    content_bytes.append(data.substr(0, room));
    if (data.size() > room) {
      return fail(stop_reading);  // read at most 1 MiB; the cut body will not decode
    }
    return {};
  };
  {
    // This prompt takes the server's cache slot: a later warm-up must go out again.
    std::lock_guard lock(prefill_mu_);
    prefill_loaded_.clear();
  }
  auto sent = HTTPClient.stream(ctx, {"POST", completion_url_, headers_, body.take()}, on_response,
                                on_data);
  if (!responded) {
    const std::string reason = sent ? std::string("no response")
                                    : failure_reason("llama-server request failed", sent.error());
    setLastError(sent ? "llama-server request failed: no response" : reason);
    // The address and the cause, for whoever reads the error (a file's translation):
    // front doors still answer with the code alone.
    return fail(Error::with_cause(
        "llama-server at " + BaseURL +
            " did not answer: " + (sent ? std::string("no response") : cause_text(sent.error())),
        err_backend_timeout()));
  }
  if (status == 400 && content_bytes.find("exceed_context_size_error") != std::string::npos) {
    // The line and its context do not fit the model's context: no retry can succeed, so
    // it is the request's fault (413), not the server's.
    setLastError("request exceeds the context size");
    return fail(Error::with_cause("the line and its context do not fit the model's context" +
                                      server_error_message(content_bytes),
                                  err_text_too_large()));
  }
  if (status != 200) {
    setLastError(strformat("backend status %d", status));
    return fail(Error::with_cause(
        strformat("llama-server at %s answered HTTP %d", BaseURL.c_str(), status) +
            server_error_message(content_bytes),
        err_backend_error()));
  }
  auto parsed = parse_json(content_bytes);
  std::string content;
  bool decoded = parsed.has_value() && (parsed->is_object() || parsed->is_null());
  if (decoded && parsed->is_object()) {
    auto it = parsed->find("content");
    if (it != parsed->end() && !it->is_null()) {
      if (it->is_string()) {
        content = it->get<std::string>();
      } else {
        decoded = false;
      }
    }
  }
  if (!decoded) {
    setLastError("backend returned malformed JSON");
    return fail(err_backend_malformed_json());
  }
  std::string translation = format_ == PromptFormat::subtitle_v1 ? CleanTranslation(content)
                                                                 : clean_chat_translation(content);
  return TranslateResult{std::move(translation), runtime::CacheUse::miss, false, profile.ModelID};
}

HealthRecord LlamaClient::Health(const Context& ctx) {
  bool ready = true;
  std::string last_error = LastError();
  if (!BaseURL.empty()) {
    auto response = HTTPClient.send(ctx, {"GET", BaseURL + "/health", headers_, {}});
    if (!response) {
      ready = false;
      last_error = failure_reason("llama-server health check failed", response.error());
    } else {
      ready = response->status == 200;
    }
  }
  HealthRecord health;
  health.OK = ready;
  health.Loading = false;
  health.APIVersion = std::string(APIVersion);
  health.HelperVersion = std::string(HelperVersion);
  health.Backend = BackendState{BackendKind, ready, owner == ServerOwner::kestrova};
  health.Model = ModelState{profile.ModelID, profile.ModelVersion,
                            ready ? ModelStatus::ready : ModelStatus::missing};
  health.Profile = profile.Name;
  health.LastError = last_error;
  return health;
}

void LlamaClient::PrefillNext(const TranslateRequest& request) {
  std::string_view current = trim_space(request.CurrentText);
  if (!profile.CachePrompt || current.empty()) {
    return;
  }
  std::vector<std::string> next_context = request.ContextLines;
  next_context.emplace_back(current);
  if (request.ContextLimit <= 0) {
    next_context.clear();
  } else if (static_cast<std::size_t>(request.ContextLimit) < next_context.size()) {
    next_context.erase(next_context.begin(),
                       next_context.end() - static_cast<std::ptrdiff_t>(request.ContextLimit));
  }
  // "chat-v1" prefixes are rendered by the server on the warm-up thread; until then the
  // context lines stand for the prefix.
  std::string prefix = format_ == PromptFormat::subtitle_v1
                           ? BuildPromptPrefix(next_context)
                           : "chat-v1\x1f" + join(next_context, "\x1f");
  std::lock_guard lock(prefill_mu_);
  if (prefill_stopping_ || prefix == prefill_pending_) {
    return;
  }
  if (prefix == prefill_loaded_) {
    // The server already holds this prefix; an older one still waiting would only
    // displace it.
    prefill_pending_.clear();
    if (!prefill_sending_) {
      prefill_idle_.notify_all();
    }
    return;
  }
  prefill_pending_ = std::move(prefix);  // replaces an older prefix that has not gone out
  prefill_pending_context_ = std::move(next_context);
  if (!prefill_thread_.joinable()) {
    try {
      prefill_thread_ = std::thread([this] { runPrefills(); });
    } catch (const std::system_error&) {
      // No thread can be started now (a process limit): a prefill is only a head
      // start, so this one is skipped and a later cue tries again.
      prefill_pending_.clear();
    }
  } else {
    prefill_wake_.notify_one();
  }
}

namespace {

// The pending warm-up that stands for the start every cue's prompt shares.
constexpr std::string_view kPromptStartKey = "\x1fprompt start";

}  // namespace

void LlamaClient::warm_prompt_start() {
  if (!profile.CachePrompt || format_ != PromptFormat::chat_v1) {
    return;
  }
  std::lock_guard lock(prefill_mu_);
  if (prefill_stopping_ || !prefill_pending_.empty() || prefill_sending_) {
    return;  // a warm-up of a cue's prefix covers the start too
  }
  prefill_pending_ = std::string(kPromptStartKey);
  prefill_pending_context_.clear();
  if (!prefill_thread_.joinable()) {
    try {
      prefill_thread_ = std::thread([this] { runPrefills(); });
    } catch (const std::system_error&) {
      prefill_pending_.clear();
    }
  } else {
    prefill_wake_.notify_one();
  }
}

void LlamaClient::runPrefills() {
  std::unique_lock lock(prefill_mu_);
  while (true) {
    prefill_wake_.wait(lock, [&] { return prefill_stopping_ || !prefill_pending_.empty(); });
    if (prefill_stopping_) {
      return;
    }
    std::string prefix = std::move(prefill_pending_);
    std::vector<std::string> context = std::move(prefill_pending_context_);
    prefill_pending_.clear();
    prefill_pending_context_.clear();
    prefill_loaded_ = prefix;
    prefill_sending_ = true;
    lock.unlock();
    bool warmed = false;
    if (prefix == kPromptStartKey) {
      if (auto rendered = chat_start_prefix()) {
        warmed = prefill(*rendered);
      }
    } else if (format_ == PromptFormat::subtitle_v1) {
      warmed = prefill(prefix);
    } else if (auto rendered = chat_prefix(context)) {
      warmed = prefill(*rendered);
    }
    lock.lock();
    if (!warmed && prefill_loaded_ == prefix) {
      prefill_loaded_.clear();  // the server may not hold it: the next request sends it
    }
    prefill_sending_ = false;
    if (prefill_pending_.empty()) {
      prefill_idle_.notify_all();
    }
  }
}

bool LlamaClient::wait_prefills_idle(Duration limit) {
  std::unique_lock lock(prefill_mu_);
  return prefill_idle_.wait_for(lock, limit,
                                [&] { return prefill_pending_.empty() && !prefill_sending_; });
}

std::optional<std::string> LlamaClient::chat_prefix(const std::vector<std::string>& context) {
  Context ctx = prefill_lifetime_.with_timeout(kPrefillTimeout);
  // Two cues that differ from their first character on: what their prompts share is
  // everything before the current line.
  auto first = render(ctx, prefill_client_, build_chat_messages(format_, "A", context));
  auto second = render(ctx, prefill_client_, build_chat_messages(format_, "B", context));
  if (!first || !second) {
    return std::nullopt;
  }
  std::string prefix = common_prefix(*first, *second);
  if (prefix.empty()) {
    return std::nullopt;
  }
  return prefix;
}

std::optional<std::string> LlamaClient::chat_start_prefix() {
  Context ctx = prefill_lifetime_.with_timeout(kPrefillTimeout);
  // Two cues with different lines before them and different lines of their own: what
  // their prompts share is what every cue with context starts with.
  auto first = render(ctx, prefill_client_, build_chat_messages(format_, "A", {"A"}));
  auto second = render(ctx, prefill_client_, build_chat_messages(format_, "B", {"B"}));
  if (!first || !second) {
    return std::nullopt;
  }
  std::string prefix = common_prefix(*first, *second);
  if (prefix.empty()) {
    return std::nullopt;
  }
  return prefix;
}

bool LlamaClient::prefill(const std::string& prefix) {
  JsonWriter body;
  body.begin_object()
      .field("cache_prompt", true)
      .field("n_predict", 0)
      .field("prompt", prefix)
      .field("stream", false)
      .field("temperature", 0)
      .end_object();
  Context ctx = prefill_lifetime_.with_timeout(kPrefillTimeout);
  // The body does not matter; a failure is only remembered as "not warmed".
  auto response = prefill_client_.send(ctx, {"POST", completion_url_, headers_, body.take()});
  return response && response->status == 200;
}

}  // namespace kestrova::runtime
