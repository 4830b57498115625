/*
 * Maps prompt format names to enum values and back; to_string gives the versioned spelling, which
 * parse_prompt_format accepts, so a written value reads back the same.
 */
#include "model/prompt_format.hpp"

#include <string>

#include "util/text.hpp"

namespace kestrova::model {

Result<PromptFormat> parse_prompt_format(std::string_view text, PromptFormat if_empty) {
  const std::string word = ascii_lower(trim_space(text));
  if (word.empty()) {
    return if_empty;
  }
  if (word == "subtitle-v1" || word == "subtitle") {
    return PromptFormat::subtitle_v1;
  }
  if (word == "chat-v1" || word == "chat") {
    return PromptFormat::chat_v1;
  }
  // Quotes the text as given, before trimming and lowering.
  return fail("unknown prompt format " + quote(text) + "; use chat or subtitle-v1");
}

std::string_view to_string(PromptFormat format) {
  return format == PromptFormat::chat_v1 ? "chat-v1" : "subtitle-v1";
}

}  // namespace kestrova::model
