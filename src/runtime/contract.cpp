/*
 * Makes the errors, words and JSON records that translators and front doors exchange. Failures of
 * any kind meet in describe, which reduces them to a status, a code and a message and uses the
 * fixed errors for those that carry no code of their own. The words of the enums come from
 * to_string alone; parse_model_status compares with the same words, so writing and reading cannot
 * drift apart. A health record leaves through write_json and comes back through decode_health, so
 * a field added to one needs its counterpart in the other. The only shared state is the fixed
 * errors, which do not change once built.
 */
#include "runtime/contract.hpp"

namespace kestrova::runtime {

// Fields not set here keep the defaults of Profile: one slot, and not all processors.
// empty_cue_result takes its fallback model name from here, so a new ModelID also changes that
// answer.
Profile DefaultProfile() {
  Profile p;
  p.Name = "default";
  p.ModelPath = "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf";
  p.ModelID = "marlo-en-zh-tw-0.6b";
  p.ModelVersion = "2026.10";
  p.NPredict = 24;
  p.SubtitleContextLines = 1;
  p.CachePrompt = true;
  p.CacheReuse = std::nullopt;
  p.LlamaContext = 512;
  p.GPULayers = 99;
  p.PromptTemplate = model::PromptFormat::subtitle_v1;
  return p;
}

Error CodedError(std::string code, std::string message, int http_status) {
  return Error::coded(std::move(code), std::move(message), http_status);
}

// Each function builds its error on the first call and returns the same object from then on. C++
// makes that first call safe between threads, the reference stays good while the program runs, and
// static objects of other files can use it without depending on the order of initialisation.
#define KESTROVA_FIXED_ERROR(name, code, message, status)         \
  const Error& name() {                                           \
    static const Error error = CodedError(code, message, status); \
    return error;                                                 \
  }

// Several errors share a code and differ only in their message, so a program that reads the code
// cannot tell them apart. The limits are written out in the messages: 86400000 is kMaxLineTimeMs
// and 256 is kMaxIdentifierBytes, and a change of either constant needs a change of the text.
KESTROVA_FIXED_ERROR(err_invalid_cue_sequence, "invalid_field",
                     "cueSequence must be a non-negative integer.", 400)
KESTROVA_FIXED_ERROR(err_text_not_string, "invalid_field", "text must be a string.", 400)
KESTROVA_FIXED_ERROR(err_ctx_size_not_integer, "invalid_field", "ctxSize must be an integer.", 400)
KESTROVA_FIXED_ERROR(err_context_limit_range, "invalid_context_size",
                     "contextLimit must be between 0 and 8.", 400)
KESTROVA_FIXED_ERROR(err_invalid_priority, "invalid_field",
                     "priority must be \"current\" or \"ahead\".", 400)
KESTROVA_FIXED_ERROR(err_invalid_line_time, "invalid_field",
                     "showsInMs and endsInMs must be whole milliseconds from 0 to 86400000.", 400)
KESTROVA_FIXED_ERROR(err_ctx_size_range, "invalid_context_size", "ctxSize must be between 0 and 8.",
                     400)
KESTROVA_FIXED_ERROR(err_unsupported_request, "unsupported_request",
                     "Missing currentText or legacy text field.", 422)
KESTROVA_FIXED_ERROR(err_text_too_large, "text_too_large", "Subtitle text is too large.", 413)
KESTROVA_FIXED_ERROR(err_identifier_too_long, "text_too_large",
                     "sessionId and cueId must be at most 256 bytes.", 413)
KESTROVA_FIXED_ERROR(err_model_not_ready, "model_not_ready", "Model is not loaded yet.", 503)
KESTROVA_FIXED_ERROR(err_backend_timeout, "backend_timeout", "Backend request failed.", 504)
KESTROVA_FIXED_ERROR(err_backend_error, "backend_error", "Backend returned an error.", 503)
KESTROVA_FIXED_ERROR(err_backend_malformed_json, "backend_malformed_json",
                     "Backend returned malformed JSON.", 503)
KESTROVA_FIXED_ERROR(err_translation_too_large, "translation_too_large",
                     "The translation is longer than any subtitle line can be.", 502)
KESTROVA_FIXED_ERROR(err_model_loading, "model_loading", "Model is loading, please wait.", 503)
KESTROVA_FIXED_ERROR(err_request_timeout, "request_timeout", "Translation request timed out.", 408)
KESTROVA_FIXED_ERROR(err_request_canceled, "request_canceled", "Translation request was canceled.",
                     408)
KESTROVA_FIXED_ERROR(err_internal, "internal_error", "Internal helper error.", 500)

#undef KESTROVA_FIXED_ERROR

Error err_init_failed(const std::string& message) {
  // A function of its own rather than a fixed error, because the message differs from one failure
  // to the next.
  return CodedError("init_failed", message, 503);
}

FailureDescription describe(const Error& error) {
  auto fixed = [](const Error& e) {
    return FailureDescription{e.status(), e.code(), e.coded_message()};
  };
  // The order of the tests matters. An error whose chain holds both a passed deadline and a coded
  // error is told as 408 request_timeout, not with the coded error's own status.
  if (error.is(ErrorKind::deadline_exceeded)) {
    return fixed(err_request_timeout());
  }
  if (error.is(ErrorKind::canceled)) {
    return fixed(err_request_canceled());
  }
  if (const Error* coded = error.find(ErrorKind::coded)) {
    return fixed(*coded);
  }
  // The text of the original error is dropped here; whoever needs the details must take them from
  // the error itself.
  return fixed(err_internal());
}

std::string ErrorCode(const Error& error) {
  return describe(error).Code;
}

Result<void> validate_identifiers(const TranslateRequest& request) {
  // Counts bytes, not characters: 256 bytes pass, but an ID of 100 Chinese characters takes 300
  // bytes in UTF-8 and is refused. Empty IDs pass.
  if (request.SessionID.size() > kMaxIdentifierBytes ||
      request.CueID.size() > kMaxIdentifierBytes) {
    return fail(err_identifier_too_long());
  }
  return {};
}

TranslateResult empty_cue_result(std::string_view model_id) {
  return TranslateResult{"", runtime::CacheUse::none, false,
                         model_id.empty() ? DefaultProfile().ModelID : std::string(model_id)};
}

// These words are more than labels: they name the installation folders, the environment variables
// and the backend in recorded.json, so changing one loses what was stored under it. The switch has
// no default label, which lets a compiler warn when a new mode is not handled.
std::string_view to_string(BackendMode mode) {
  switch (mode) {
    case BackendMode::cpu:
      return "cpu";
    case BackendMode::cuda:
      return "cuda";
    case BackendMode::automatic:
      break;
  }
  return "auto";
}

std::string_view to_string(CacheUse use) {
  switch (use) {
    case CacheUse::hit:
      return "hit";
    case CacheUse::miss:
      return "miss";
    case CacheUse::none:
      break;
  }
  return "none";
}

std::string_view to_string(ModelStatus status) {
  switch (status) {
    case ModelStatus::ready:
      return "ready";
    case ModelStatus::missing:
      return "missing";
    case ModelStatus::loading:
      return "loading";
    case ModelStatus::error:
      return "error";
    case ModelStatus::unknown:
      break;
  }
  return "unknown";
}

ModelStatus parse_model_status(std::string_view text) {
  // `unknown` is left out because it is the result when nothing matches. The comparison is exact,
  // so "Ready" reads as unknown.
  for (auto status :
       {ModelStatus::ready, ModelStatus::missing, ModelStatus::loading, ModelStatus::error}) {
    if (text == to_string(status)) {
      return status;
    }
  }
  return ModelStatus::unknown;
}

void write_json(JsonWriter& out, const TranslateResult& result) {
  // Every answer written is a translation: its status is always "ok" (failures are
  // errors of their own).
  out.begin_object()
      .field("status", "ok")
      .field("translation", result.Translation)
      .field("cache", to_string(result.Cache))
      .field("superseded", result.Superseded)
      .field("model", result.Model)
      .end_object();
}

void write_json(JsonWriter& out, const HealthRecord& health) {
  out.begin_object().field("ok", health.OK);
  // decode_health leaves an absent field at its default, so a missing "loading" reads back as
  // false.
  if (health.Loading) {
    out.field("loading", true);
  }
  out.field("apiVersion", health.APIVersion).field("helperVersion", health.HelperVersion);
  out.key("backend")
      .begin_object()
      .field("kind", health.Backend.Kind)
      .field("ready", health.Backend.Ready)
      .field("owned", health.Backend.Owned)
      .end_object();
  out.key("model")
      .begin_object()
      .field("id", health.Model.ID)
      .field("version", health.Model.Version)
      .field("status", to_string(health.Model.Status))
      .end_object();
  out.field("profile", health.Profile).field("lastError", health.LastError).end_object();
}

Result<HealthRecord> decode_health(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    return fail(parsed.error());
  }
  HealthRecord health;
  // A bare null is not an error: it gives the default record, which is not OK and whose model is
  // missing.
  if (parsed->is_null()) {
    return health;
  }
  if (!parsed->is_object()) {
    return fail(json_record_error(*parsed, "a health record"));
  }
  // These stay null when the record has no such member, and that part then keeps its defaults.
  const Json* backend = nullptr;
  const Json* model = nullptr;
  auto read = RecordReader(*parsed)
                  .read("ok", health.OK)
                  .read("loading", health.Loading)
                  .read("apiVersion", health.APIVersion)
                  .read("helperVersion", health.HelperVersion)
                  .read("profile", health.Profile)
                  .read("lastError", health.LastError)
                  .object("backend", backend, "object")
                  .object("model", model, "object")
                  .error();
  // Nested objects are read only while nothing has failed, so the first error is the one reported.
  if (read && backend != nullptr) {
    read = RecordReader(*backend)
               .read("kind", health.Backend.Kind)
               .read("ready", health.Backend.Ready)
               .read("owned", health.Backend.Owned)
               .error();
  }
  if (read && model != nullptr) {
    // Read as text first, then mapped. A model object without a status leaves this empty and reads
    // as unknown, whereas a record without any model object keeps the default, missing.
    std::string status;
    read = RecordReader(*model)
               .read("id", health.Model.ID)
               .read("version", health.Model.Version)
               .read("status", status)
               .error();
    health.Model.Status = parse_model_status(status);
  }
  // One bad field fails the whole record; what was read before it is not handed out.
  if (!read) {
    return fail(read.error());
  }
  return health;
}

}  // namespace kestrova::runtime
