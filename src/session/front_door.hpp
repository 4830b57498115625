// The translate request as both front doors (native messaging and the HTTP API) handle
// it between their own framing and the translator: decoding, the text bound, the
// empty cue, the time limit and the call. Each front door keeps only its framing: how
// the JSON arrives, how failures are worded for its callers, how answers are written.
//
// A request is admitted once: the front door's thread that reads it admits it and tries
// to answer at once (a refusal, the empty cue, a cached translation); when the
// translator must run, the admitted request (decoded, bounded, its cache key computed)
// goes to a handler thread as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/decode.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace kestrova::session {

using runtime::DecodedRequest;
using runtime::TranslateResult;
using runtime::Translator;

struct FrontDoorLimits {
  std::int64_t MaxTextBytes = 4096;  // ValidateTextSize; below 1: no limit
  std::int64_t DefaultContextLines = 1;
  Duration RequestTimeout = std::chrono::seconds(10);
  // A cue asked for ahead of playback: its caller cancels it when it is no longer
  // wanted, so its limit is long.
  Duration ahead_timeout = std::chrono::seconds(60);
  std::string ModelID;  // the loaded model, named by the empty-cue answer
};

// The request's JSON object (null counts as an empty object) decoded and bounded, or
// why it is refused: a coded error of decoding or of the size checks (an uncoded
// decoding error becomes "invalid_request", 422, with its text).
Result<DecodedRequest> admit(const Json& fields, const FrontDoorLimits& limits);

// The answer when it is at hand: the empty cue, or the translator's answer from its
// cache (the request's cache key is kept in it for the call that may follow); nothing
// when the translator must run.
std::optional<Result<TranslateResult>> answer_now(Translator& translator, DecodedRequest& admitted,
                                                  const FrontDoorLimits& limits);

// The translation of an admitted request under the time limit (RequestTimeout, or
// ahead_timeout for a look-ahead cue; `ctx`'s own deadline when that is earlier), with its status
// filled in; or the translator's error (coded, the context's end, or another). Report failures with
// describe().
Result<TranslateResult> translate_admitted(const Context& ctx, Translator& translator,
                                           const DecodedRequest& admitted,
                                           const FrontDoorLimits& limits);

// admit, answer_now and translate_admitted in one call.
Result<TranslateResult> translate_at_front_door(const Context& ctx, Translator& translator,
                                                const Json& fields, const FrontDoorLimits& limits);

}  // namespace kestrova::session
