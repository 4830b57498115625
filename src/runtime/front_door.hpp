// The translate request as both front doors (native messaging and the HTTP API) handle
// it between their own framing and the translator: decoding, the text bound, the
// empty cue, the time limit and the call. Each front door keeps only its framing: how
// the JSON arrives, how failures are worded for its callers, how answers are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/contract.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace kestrova::runtime {

struct FrontDoorLimits {
  std::int64_t MaxTextBytes = 4096;  // ValidateTextSize; below 1: no limit
  std::int64_t DefaultContextLines = 1;
  Duration RequestTimeout = std::chrono::seconds(10);
  std::string ModelID;  // the loaded model, named by the empty-cue answer
};

// `fields` is the request's JSON object (null counts as an empty object). Returns the
// result with its status filled in, the empty-cue result without calling the
// translator, or the failure: a coded error of decoding or of the size check (an
// uncoded decoding error becomes "invalid_request", 422, with its text), or the
// translator's error (coded, the context's end, or another). Report failures with
// describe().
Result<TranslateResult> translate_at_front_door(const Context& ctx, Translator& translator,
                                                const Json& fields, const FrontDoorLimits& limits);

// The same without waiting: the answer when it is at hand (a refusal, the empty cue, or
// the translator's answer from its cache), or nothing when the translator must run.
std::optional<Result<TranslateResult>> translate_at_front_door_now(Translator& translator,
                                                                   const Json& fields,
                                                                   const FrontDoorLimits& limits);

}  // namespace kestrova::runtime
