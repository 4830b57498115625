#include "runtime/decode.hpp"

#include <cmath>

#include "util/text.hpp"

namespace kestrova::runtime {
namespace {

const Json* lookup(const Json& fields, std::string_view key) {
  if (!fields.is_object()) {
    return nullptr;
  }
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &*it;
}

// JSON numbers are doubles: a whole value within the signed 64-bit range is an integer.
Result<std::int64_t> whole_number(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(value) || std::trunc(value) != value || value < -kTwoTo63 ||
      value >= kTwoTo63) {
    return fail("not an integer");
  }
  return static_cast<std::int64_t>(value);
}

Result<std::int64_t> decimal_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return fail("not an integer");
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return fail("not an integer");
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kLimit - digit) / 10) {
      return fail("out of range");
    }
    value = value * 10 + digit;
  }
  if (!negative && value == kLimit) {
    return fail("out of range");
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

std::string stringField(const Json& fields, std::string_view key, std::string_view fallback) {
  const Json* value = lookup(fields, key);
  if (value != nullptr && value->is_string()) {
    return value->get<std::string>();
  }
  return std::string(fallback);
}

Result<std::int64_t> intField(const Json& fields, std::string_view key, std::int64_t fallback) {
  const Json* value = lookup(fields, key);
  if (value == nullptr) {
    return fallback;
  }
  switch (value->type()) {
    case Json::value_t::number_integer:
      return whole_number(static_cast<double>(value->get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return whole_number(static_cast<double>(value->get<std::uint64_t>()));
    case Json::value_t::number_float:
      return whole_number(value->get<double>());
    case Json::value_t::string:
      return decimal_integer(value->get_ref<const std::string&>());
    default:
      return fail("not an integer");
  }
}

std::vector<std::string> stringSliceField(const Json& fields, std::string_view key) {
  std::vector<std::string> lines;
  const Json* value = lookup(fields, key);
  if (value == nullptr || !value->is_array()) {
    return lines;
  }
  for (const Json& item : *value) {
    if (!item.is_string()) {
      continue;
    }
    std::string_view trimmed = trim_space(item.get_ref<const std::string&>());
    if (!trimmed.empty()) {
      lines.emplace_back(trimmed);
    }
  }
  return lines;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view piece : split(text, "\n")) {
    std::string_view trimmed = trim_space(piece);
    if (!trimmed.empty()) {
      lines.emplace_back(trimmed);
    }
  }
  return lines;
}

// One function on purpose: the fields in the order their errors are reported, each a
// few lines.
Result<DecodedRequest> DecodeTranslate(const Json& fields, std::int64_t default_context_lines) {
  DecodedRequest decoded;
  TranslateRequest& r = decoded.request;
  const std::string target = stringField(fields, "targetLanguage", "zh-Hant");
  const std::string source = stringField(fields, "sourceLanguage", "en");
  const std::int64_t default_size = default_context_lines < 0 ? 1 : default_context_lines;

  const Json* current = lookup(fields, "currentText");
  if (current != nullptr && current->is_string()) {
    auto sequence = intField(fields, "cueSequence", 0);
    if (!sequence || *sequence < 0) {
      return fail(err_invalid_cue_sequence());
    }
    r.CueSequence = *sequence;
    r.SessionID = stringField(fields, "sessionId", "");
    r.CueID = stringField(fields, "cueId", "");
    r.CurrentText = std::string(trim_space(current->get_ref<const std::string&>()));
    r.ContextLines = stringSliceField(fields, "contextLines");
    r.ContextLimit = default_size;
    if (lookup(fields, "contextLimit") != nullptr) {
      auto limit = intField(fields, "contextLimit", default_size);
      if (!limit || *limit < 0 || *limit > 8) {
        return fail(err_context_limit_range());
      }
      r.ContextLimit = *limit;
    }
    // At most ContextLimit earlier lines go with the cue: the nearest ones.
    if (r.ContextLines.size() > static_cast<std::size_t>(r.ContextLimit)) {
      r.ContextLines.erase(r.ContextLines.begin(),
                           r.ContextLines.end() - static_cast<std::ptrdiff_t>(r.ContextLimit));
    }
    r.SourceLanguage = source;
    r.TargetLanguage = target;
    if (const Json* priority = lookup(fields, "priority"); priority != nullptr) {
      const bool known =
          priority->is_string() && (priority->get_ref<const std::string&>() == "ahead" ||
                                    priority->get_ref<const std::string&>() == "current");
      if (!known) {
        return fail(err_invalid_priority());
      }
      r.ahead = priority->get_ref<const std::string&>() == "ahead";
    }
    // When the line shows or ends, in milliseconds from now (a day at most).
    const Clock::time_point now = Clock::now();
    for (auto [key, at] :
         {std::pair{"showsInMs", &r.shows_at}, std::pair{"endsInMs", &r.ends_at}}) {
      if (lookup(fields, key) == nullptr) {
        continue;
      }
      auto ms = intField(fields, key, 0);
      if (!ms || *ms < 0 || *ms > kMaxLineTimeMs) {
        return fail(err_invalid_line_time());
      }
      *at = now + std::chrono::milliseconds(*ms);
    }
    decoded.empty = r.CurrentText.empty() && r.ContextLines.empty();
    return decoded;
  }

  const Json* text = lookup(fields, "text");
  if (text == nullptr) {
    return fail(err_unsupported_request());
  }
  if (!text->is_string()) {
    return fail(err_text_not_string());
  }
  auto size = intField(fields, "ctxSize", default_size);
  if (!size) {
    return fail(err_ctx_size_not_integer());
  }
  if (*size < 0 || *size > 8) {
    return fail(err_ctx_size_range());
  }
  r.SourceLanguage = source;
  r.TargetLanguage = target;
  std::vector<std::string> lines = nonEmptyLines(text->get_ref<const std::string&>());
  if (lines.empty()) {
    decoded.empty = true;
    return decoded;
  }
  r.CurrentText = lines.back();
  lines.pop_back();
  auto keep = static_cast<size_t>(*size);
  size_t first = lines.size() > keep ? lines.size() - keep : 0;
  r.ContextLines.assign(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  r.ContextLimit = *size;
  return decoded;
}

Result<void> ValidateTextSize(const TranslateRequest& request, std::int64_t max_text_bytes) {
  if (max_text_bytes < 1) {
    return {};
  }
  auto limit = static_cast<size_t>(max_text_bytes);
  if (request.CurrentText.size() > limit) {
    return fail(err_text_too_large());
  }
  for (const std::string& line : request.ContextLines) {
    if (line.size() > limit) {
      return fail(err_text_too_large());
    }
  }
  return {};
}

}  // namespace kestrova::runtime
