#include "runtime/front_door.hpp"

#include "runtime/decode.hpp"

namespace kestrova::runtime {

Result<TranslateResult> translate_at_front_door(const Context& ctx, Translator& translator,
                                                const Json& fields, const FrontDoorLimits& limits) {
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
