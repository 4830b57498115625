// The prompt formats and the cleaning of a model's completion into the translation.
// Pure text functions.
//
// "subtitle-v1", for the catalog's fine-tuned models: a ChatML user turn with a CTX:
// block (the lines shown before the cue) and a CUR: block (the line to translate).
// "chat-v1", for general chat models: a system instruction and a user turn with the
// earlier lines and the current one, as chat messages that the model's own chat
// template renders (llama-server's /apply-template, or a chat-completions server).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/prompt_format.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kestrova::runtime {

using model::parse_prompt_format;
using model::PromptFormat;
using model::to_string;

struct ChatMessage {
  std::string role;  // "system", "user"
  std::string content;
};

// The instruction of "chat-v1".
extern const std::string_view kChatSystemInstruction;

// The messages of one cue: for "chat-v1" the instruction and a user turn with the
// earlier lines ("Earlier lines (context only, do not translate):") and the current
// one ("Current line:"); for "subtitle-v1" the CTX:/CUR: user turn alone. Context lines
// are trimmed and blank ones dropped.
std::vector<ChatMessage> build_chat_messages(PromptFormat format, std::string_view current_text,
                                             const std::vector<std::string>& context_lines);
// [{"role":...,"content":...}, ...]
void write_json(JsonWriter& out, const std::vector<ChatMessage>& messages);

// What general chat models add around a translation removed as well: a
// <think>...</think> block (or an unclosed one), a leading "Translation:", and quotes
// around the whole answer.
std::string clean_chat_translation(std::string_view raw);

// The complete prompt for one cue. Context lines are trimmed and blank ones dropped;
// no limit is applied here.
std::string BuildPrompt(std::string_view current_text,
                        const std::vector<std::string>& context_lines);

// The beginning, up to and including "CUR:\n", that the prompt of any cue sent later
// with exactly these context lines starts with.
std::string BuildPromptPrefix(const std::vector<std::string>& context_lines);

// The translation in a raw completion: chat tokens and the word "assistant" removed
// in one left-to-right pass, lines trimmed, blank lines and echoed CTX:/CUR: marker
// lines dropped.
std::string CleanTranslation(std::string_view raw);

}  // namespace kestrova::runtime
