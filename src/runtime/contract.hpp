// The translation contract shared by every translator and both front doors: the
// Translator operations, the request, result and health records, the inference
// Profile, and the coded errors of the translation path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/prompt_format.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kestrova::runtime {

// What a translator keeps of a request between looking it up in a cache and
// translating it (the session service's cache key), so that a request is hashed once.
// It belongs to the translator that filled it (`owner`, a number no other translator
// of the process has), and a copy of the request
// starts without it (a request changed after copying never carries a stale key); a
// moved request keeps it (it is the same request, handed on).
class RequestMemo {
 public:
  RequestMemo() = default;
  RequestMemo(const RequestMemo&) {}
  RequestMemo& operator=(const RequestMemo&) {
    clear();
    return *this;
  }
  RequestMemo(RequestMemo&& other) noexcept
      : owner_(std::exchange(other.owner_, 0)), key_(std::move(other.key_)) {}
  RequestMemo& operator=(RequestMemo&& other) noexcept {
    owner_ = std::exchange(other.owner_, 0);
    key_ = std::move(other.key_);
    return *this;
  }
  const std::string* get(std::uint64_t owner) const {
    return owner != 0 && owner_ == owner ? &key_ : nullptr;
  }
  void set(std::uint64_t owner, std::string key) const {
    owner_ = owner;
    key_ = std::move(key);
  }
  void clear() const {
    owner_ = 0;
    key_.clear();
  }

 private:
  mutable std::uint64_t owner_ = 0;
  mutable std::string key_;
};

// One cue to translate (in memory only; never serialised).
struct TranslateRequest {
  std::string SessionID;                  // one subtitle track; may be empty
  std::string CueID;                      // the cue within the track; may be empty
  std::int64_t CueSequence = 0;           // later cues have larger numbers
  std::string CurrentText;                // trimmed
  std::vector<std::string> ContextLines;  // preceding lines, oldest first, trimmed, non-empty
  std::int64_t ContextLimit = 0;          // 0..8: context lines the caller wants used
  std::string SourceLanguage;             // default "en"
  std::string TargetLanguage;             // default "zh-Hant"
  // A cue asked for ahead of playback ("priority": "ahead"): it waits for current cues,
  // never moves the session's latest cue and is never flagged superseded.
  bool ahead = false;
  // Whether a current answer warms the next cue's prompt prefix in the server: off for
  // a whole file, whose next cues are in flight already.
  bool warm_next = true;
  // When the line shows (a cue asked for ahead) or stops showing (a current cue), as
  // far as the caller knows: what decides whether a current cue may cut look-ahead
  // work short (session::PriorityGate).
  std::optional<Clock::time_point> shows_at;
  std::optional<Clock::time_point> ends_at;
  RequestMemo memo;  // see RequestMemo
};

// Where a translation came from: the helper's memory or store ("hit"), the model
// ("miss"), or neither (an answer that needed no model: "none").
enum class CacheUse { none, hit, miss };
std::string_view to_string(CacheUse use);

struct TranslateResult {
  std::string Translation;
  CacheUse Cache = CacheUse::none;
  bool Superseded = false;  // a newer cue of the same session arrived meanwhile
  std::string Model;        // the model that produced the translation
};

struct BackendState {
  std::string Kind;  // "llama.cpp", "llama.cpp-cpu", "llama.cpp-external", "fake", ...
  bool Ready = false;
  bool Owned = false;
};

// How the model behind a backend stands. A peer's health that names another state
// reads as `unknown`.
enum class ModelStatus { ready, missing, loading, error, unknown };
std::string_view to_string(ModelStatus status);
ModelStatus parse_model_status(std::string_view text);

struct ModelState {
  std::string ID;
  std::string Version;
  ModelStatus Status = ModelStatus::missing;
};

// The design's `Health` record (named apart from the `Health` operation).
struct HealthRecord {
  bool OK = false;
  bool Loading = false;  // omitted from JSON when false
  std::string APIVersion;
  std::string HelperVersion;
  BackendState Backend;
  ModelState Model;
  std::string Profile;
  std::string LastError;  // always written
};

// Which llama-server build computes: the helper's choice (CUDA when there is one), the
// processor, or an NVIDIA GPU. Read from flags and records with ParseBackendMode;
// written as "auto", "cpu" or "cuda".
enum class BackendMode { automatic, cpu, cuda };
std::string_view to_string(BackendMode mode);

// The inference settings of one model.
struct Profile {
  std::string Name;
  std::string ModelPath;
  std::string ModelID;
  std::string ModelVersion;
  int NPredict = 0;
  int SubtitleContextLines = 0;
  bool CachePrompt = false;
  std::optional<int> CacheReuse;
  int LlamaContext = 0;
  int GPULayers = 0;
  model::PromptFormat PromptTemplate = model::PromptFormat::subtitle_v1;
  // Requests a managed llama-server decodes together (its -np); each gets LlamaContext.
  int slots = 1;
  // A job the user waits for (a whole file): the server computes with every logical
  // processor, instead of half of them, which leave room for the browser playing a video.
  bool all_processors = false;
};

// A fresh copy of the default profile.
Profile DefaultProfile();

// Something that translates cues. Implementations are safe for concurrent use.
class Translator {
 public:
  virtual ~Translator() = default;
  // Never fails: problems are reported inside the record.
  virtual HealthRecord Health(const Context& ctx) = 0;
  // The error is a coded error, the context's own cancellation or deadline, or any
  // other error (reported as "internal_error").
  virtual Result<TranslateResult> Translate(const Context& ctx,
                                            const TranslateRequest& request) = 0;
  // Warms the server for the cue expected after `request`, which was just answered.
  // Returns at once and never blocks on the network; translators without a prompt
  // cache to warm do nothing.
  virtual void PrefillNext(const TranslateRequest& request) { (void)request; }
  // The answer when it is at hand without waiting or calling a backend (from a cache),
  // exactly as Translate would give it; nothing otherwise.
  virtual std::optional<TranslateResult> translate_cached(const TranslateRequest& request) {
    (void)request;
    return std::nullopt;
  }
};

// Coded errors: a stable machine code, a message for people and an HTTP status. The
// error's text is the message, or the code when the message is empty.
Error CodedError(std::string code, std::string message, int http_status);

// The fixed coded errors of the translation path.
const Error& err_invalid_cue_sequence();    // invalid_field, 400
const Error& err_text_not_string();         // invalid_field, 400
const Error& err_ctx_size_not_integer();    // invalid_field, 400
const Error& err_context_limit_range();     // invalid_context_size, 400
const Error& err_invalid_priority();        // invalid_field, 400
const Error& err_invalid_line_time();       // invalid_field, 400
const Error& err_ctx_size_range();          // invalid_context_size, 400
const Error& err_unsupported_request();     // unsupported_request, 422
const Error& err_text_too_large();          // text_too_large, 413
const Error& err_identifier_too_long();     // text_too_large, 413
const Error& err_model_not_ready();         // model_not_ready, 503
const Error& err_backend_timeout();         // backend_timeout, 504
const Error& err_backend_error();           // backend_error, 503
const Error& err_backend_malformed_json();  // backend_malformed_json, 503
// translation_too_large, 502: an answer longer than any subtitle line (kMaxTranslationBytes)
const Error& err_translation_too_large();
inline constexpr std::size_t kMaxTranslationBytes = 16384;
const Error& err_model_loading();     // model_loading, 503
const Error& err_request_timeout();   // request_timeout, 408
const Error& err_request_canceled();  // request_canceled, 408
const Error& err_internal();          // internal_error, 500
// init_failed with the start-up error's text, 503.
Error err_init_failed(const std::string& message);

// How a failure of the translation path is told to a caller: HTTP status, stable code
// and message for people.
struct FailureDescription {
  int HTTPStatus = 500;
  std::string Code;
  std::string Message;
};

// The one mapping from an error to its description, first rule that applies: a passed
// deadline in the chain is 408 "request_timeout"; a cancellation 408
// "request_canceled"; a coded error its own status, code and message; anything else 500
// "internal_error", "Internal helper error.".
FailureDescription describe(const Error& error);

// The code of describe(error).
std::string ErrorCode(const Error& error);

// The furthest a request may place its line's start or end: a day, in milliseconds.
inline constexpr std::int64_t kMaxLineTimeMs = 86'400'000;

// The longest session or cue ID a request may carry.
inline constexpr std::size_t kMaxIdentifierBytes = 256;

// text_too_large when the session ID or the cue ID is longer than kMaxIdentifierBytes
// (they key the session's state, so they are bounded like the texts).
Result<void> validate_identifiers(const TranslateRequest& request);

// The answer to an empty cue, given without calling any translator; it names the
// model that is loaded (the default profile's when none is given).
TranslateResult empty_cue_result(std::string_view model_id = {});

void write_json(JsonWriter& out, const TranslateResult& result);
void write_json(JsonWriter& out, const HealthRecord& health);

// Reads a health record as records are decoded: keys matched exactly, then in any
// case; unknown keys ignored; null leaves a field as it was; a value of another kind
// is an error ("json: cannot unmarshal string into field ok of type bool").
Result<HealthRecord> decode_health(std::string_view text);

}  // namespace kestrova::runtime
