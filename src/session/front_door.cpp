/*
 * Takes a translate request from decoded JSON to a translation, or to the error that refuses it.
 * admit decodes and bounds the request; answer_now then tries to settle it without running the
 * translator; translate_admitted runs the translator under a time limit. The stages share no state
 * of their own: what one learns travels in the DecodedRequest, so the object that went through
 * answer_now should be the one passed on. translate_at_front_door goes straight from admitting to
 * translating.
 */
#include "session/front_door.hpp"

namespace kestrova::session {

Result<DecodedRequest> admit(const Json& fields, const FrontDoorLimits& limits) {
  static const Json empty_object = Json::object();
  // A null value is swapped for an empty object before decoding, so a request without a body meets
  // the same field checks as {}.
  auto decoded = runtime::DecodeTranslate(fields.is_null() ? empty_object : fields,
                                          limits.DefaultContextLines);
  if (!decoded) {
    // Coded errors keep their own code and status; an uncoded one has neither, so it gets a code
    // that callers can act on.
    if (decoded.error().is(ErrorKind::coded)) {
      return fail(decoded.error());
    }
    return fail(runtime::CodedError("invalid_request", decoded.error().message(), 422));
  }
  if (auto size = runtime::ValidateTextSize(decoded->request, limits.MaxTextBytes); !size) {
    return fail(size.error());
  }
  // The context a prompt can carry beside its line: the oldest lines go first.
  if (limits.MaxTextBytes > 0) {
    std::vector<std::string>& context = decoded->request.ContextLines;
    std::size_t total = 0;
    for (const std::string& line : context) {
      total += line.size();
    }
    std::size_t drop = 0;
    // Whole lines are dropped, and only until the rest fits. With a limit of 10 and lines of 6, 5
    // and 4 bytes, the total of 15 falls to 9 once the first goes, and the last two stay. A single
    // line above the limit leaves no context at all.
    while (drop < context.size() && total > static_cast<std::size_t>(limits.MaxTextBytes)) {
      total -= context[drop++].size();
    }
    context.erase(context.begin(), context.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (auto ids = runtime::validate_identifiers(decoded->request); !ids) {
    return fail(ids.error());
  }
  return decoded;
}

std::optional<Result<TranslateResult>> answer_now(Translator& translator, DecodedRequest& admitted,
                                                  const FrontDoorLimits& limits) {
  if (admitted.empty) {
    return Result<TranslateResult>(runtime::empty_cue_result(limits.ModelID));
  }
  if (auto cached = translator.translate_cached(admitted.request)) {
    return Result<TranslateResult>(std::move(*cached));
  }
  return std::nullopt;
}

Result<TranslateResult> translate_admitted(const Context& ctx, Translator& translator,
                                           const DecodedRequest& admitted,
                                           const FrontDoorLimits& limits) {
  // Tested here as well as in answer_now, because translate_at_front_door arrives without having
  // called that.
  if (admitted.empty) {
    return runtime::empty_cue_result(limits.ModelID);
  }
  Context limited =
      ctx.with_timeout(admitted.request.ahead ? limits.ahead_timeout : limits.RequestTimeout);
  auto result = translator.Translate(limited, admitted.request);
  // Ends the derived context as soon as the answer is in, rather than leaving it to run until its
  // timeout.
  limited.cancel();
  return result;
}

Result<TranslateResult> translate_at_front_door(const Context& ctx, Translator& translator,
                                                const Json& fields, const FrontDoorLimits& limits) {
  auto admitted = admit(fields, limits);
  if (!admitted) {
    return fail(admitted.error());
  }
  return translate_admitted(ctx, translator, *admitted, limits);
}

}  // namespace kestrova::session
