#include "runtime/front_door.hpp"

#include "runtime/decode.hpp"

namespace kestrova::runtime {

namespace {

// Decoding and the bounds: the request to translate, or why it is refused.
Result<DecodedRequest> admit(const Json& fields, const FrontDoorLimits& limits) {
  static const Json kEmptyObject = Json::object();
  auto decoded =
      DecodeTranslate(fields.is_null() ? kEmptyObject : fields, limits.DefaultContextLines);
  if (!decoded) {
    if (decoded.error().is(ErrorKind::coded)) {
      return fail(decoded.error());
    }
    return fail(CodedError("invalid_request", decoded.error().message(), 422));
  }
  if (auto size = ValidateTextSize(decoded->request, limits.MaxTextBytes); !size) {
    return fail(size.error());
  }
  if (auto ids = ValidateIdentifiers(decoded->request); !ids) {
    return fail(ids.error());
  }
  return decoded;
}

}  // namespace

std::optional<Result<TranslateResult>> translate_at_front_door_now(Translator& translator,
                                                                   const Json& fields,
                                                                   const FrontDoorLimits& limits) {
  auto decoded = admit(fields, limits);
  if (!decoded) {
    return Result<TranslateResult>(fail(decoded.error()));
  }
  if (decoded->empty) {
    return Result<TranslateResult>(EmptyCueResult(limits.ModelID));
  }
  if (auto cached = translator.TranslateCached(decoded->request)) {
    if (cached->Status.empty()) {
      cached->Status = "ok";
    }
    return Result<TranslateResult>(std::move(*cached));
  }
  return std::nullopt;
}

Result<TranslateResult> translate_at_front_door(const Context& ctx, Translator& translator,
                                                const Json& fields, const FrontDoorLimits& limits) {
  auto decoded = admit(fields, limits);
  if (!decoded) {
    return fail(decoded.error());
  }
  if (decoded->empty) {
    return EmptyCueResult(limits.ModelID);
  }
  Context limited = ctx.with_timeout(limits.RequestTimeout);
  auto result = translator.Translate(limited, decoded->request);
  limited.cancel();
  if (result && result->Status.empty()) {
    result->Status = "ok";
  }
  return result;
}

}  // namespace kestrova::runtime
