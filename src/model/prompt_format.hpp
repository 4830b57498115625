// How a model is asked to translate: the subtitle prompt Kestrova's own models were
// trained on, or chat messages that the model's own chat template renders.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace kestrova::model {

enum class PromptFormat { subtitle_v1, chat_v1 };

// "subtitle-v1" or "chat-v1" (also "subtitle" and "chat"; any case, spaces around); an
// empty word is `if_empty` (the catalog's models take the subtitle prompt, a model or
// server of the user's own takes chat).
Result<PromptFormat> parse_prompt_format(std::string_view text, PromptFormat if_empty);
std::string_view to_string(PromptFormat format);

}  // namespace kestrova::model
