// Decoding a translation request from its JSON object: the one decoder that both
// front doors use, so that they accept exactly the same requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/contract.hpp"
#include "util/json.hpp"

namespace kestrova::runtime {

struct DecodedRequest {
  TranslateRequest request;
  bool empty = false;  // nothing to translate: answer the empty-cue result
};

// Decodes the structured form ("currentText", "contextLines", "contextLimit",
// "cueSequence", "sessionId", "cueId") or the legacy form ("text", "ctxSize"). Stops
// at the first failing check and returns its coded error. `fields` is a JSON object.
Result<DecodedRequest> DecodeTranslate(const Json& fields, std::int64_t default_context_lines);

// text_too_large when the current text or any single context line is longer than
// max_text_bytes bytes; a limit below 1 disables the check.
Result<void> ValidateTextSize(const TranslateRequest& request, std::int64_t max_text_bytes);

// The string at the key, unchanged; the default for any other value or an absent key.
std::string stringField(const Json& fields, std::string_view key, std::string_view fallback);
// Absent: the default. A whole number in the signed 64-bit range (3, 3.0, 3e0), or a
// string holding a decimal integer with an optional sign and nothing else: its value.
// Anything else (null, booleans, fractions, arrays, objects): an error.
Result<std::int64_t> intField(const Json& fields, std::string_view key, std::int64_t fallback);
// The string elements of an array that are not blank, trimmed, in order.
std::vector<std::string> stringSliceField(const Json& fields, std::string_view key);
// The non-empty lines of a text, each trimmed, in order.
std::vector<std::string> nonEmptyLines(std::string_view text);

}  // namespace kestrova::runtime
