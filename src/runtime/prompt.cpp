/*
 * Turns a cue and its context lines into prompt text, and a model's raw completion back into
 * subtitle text. BuildPrompt writes the full ChatML text and BuildPromptPrefix cuts the end off
 * its result, so the two cannot drift apart. build_chat_messages gives role and content pairs
 * instead, leaving the turn markers to whoever renders them. The two cleaning functions work
 * separately: one strips thinking, a label and quotes, the other chat tokens and echoed marker
 * lines. Apart from constant texts no state is kept between calls.
 */
#include "runtime/prompt.hpp"

#include <utility>

#include "util/text.hpp"

namespace kestrova::runtime {
namespace {

constexpr std::string_view kUserOpen = "<|im_start|>user\n";
constexpr std::string_view kContextHead = "CTX:\n";
constexpr std::string_view kBlockSeparator = "\n\nCUR:\n";
// Ends the user's turn and opens the assistant's, so that the model continues with the answer.
// BuildPromptPrefix cuts off exactly this text.
constexpr std::string_view kTurnEnd = "<|im_end|>\n<|im_start|>assistant\n";

constexpr std::string_view kEarlierHead = "Earlier lines (context only, do not translate):\n";
constexpr std::string_view kCurrentHead = "Current line:\n";

// The trimmed, non-blank context lines, one per line.
std::string context_block(const std::vector<std::string>& context_lines) {
  return join_nonblank_lines({context_lines.begin(), context_lines.end()});
}

// `text` without one pair of quotes around all of it.
std::string_view unquote(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"\"", "\""},         {"'", "'"},           {"\u201c", "\u201d"},
      {"\u2018", "\u2019"}, {"\u300c", "\u300d"}, {"\u300e", "\u300f"},
  };
  for (auto [open, close] : kQuotes) {
    // The size check keeps a lone quote mark, which both starts and ends with itself, from making
    // the inner length wrap below zero.
    if (text.size() >= open.size() + close.size() && text.starts_with(open) &&
        text.ends_with(close)) {
      std::string_view inner = text.substr(open.size(), text.size() - open.size() - close.size());
      // "A" and "B" is not one quoted answer.
      if (inner.find(close) == std::string_view::npos) {
        return trim_space(inner);
      }
    }
  }
  return text;
}

// `text` without a leading label such as "Translation:" (any case) or "翻譯：".
std::string_view unlabel(std::string_view text) {
  static constexpr std::string_view kLabels[] = {
      "translation:",  "translation\uff1a",  "\u7ffb\u8b6f\uff1a",
      "\u7ffb\u8b6f:", "\u8b6f\u6587\uff1a", "\u8b6f\u6587:"};
  // 16 bytes are enough for the longest label (14 bytes: "translation" and a three-byte colon).
  // Lowering only ASCII letters keeps byte lengths, so the label's size is also the right offset
  // into `text`.
  const std::string lower = ascii_lower(text.substr(0, 16));
  for (std::string_view label : kLabels) {
    if (std::string_view(lower).starts_with(label)) {
      return trim_space(text.substr(label.size()));
    }
  }
  return text;
}

}  // namespace

const std::string_view kChatSystemInstruction =
    "Translate the current subtitle line from English into Traditional Chinese as written in "
    "Taiwan. Answer with the translation only. The earlier lines are context for the meaning; "
    "do not translate them.";

std::vector<ChatMessage> build_chat_messages(PromptFormat format, std::string_view current_text,
                                             const std::vector<std::string>& context_lines) {
  const std::string context = context_block(context_lines);
  if (format == PromptFormat::subtitle_v1) {
    // The CTX: head stays even without context, as in BuildPrompt; the "chat-v1" turn below drops
    // its heading when there are no earlier lines.
    return {{"user", std::string(kContextHead) + context + std::string(kBlockSeparator) +
                         std::string(trim_space(current_text))}};
  }
  std::string user;
  if (!context.empty()) {
    user += kEarlierHead;
    user += context;
    user += "\n\n";
  }
  user += kCurrentHead;
  user += trim_space(current_text);
  return {{"system", std::string(kChatSystemInstruction)}, {"user", std::move(user)}};
}

void write_json(JsonWriter& out, const std::vector<ChatMessage>& messages) {
  out.begin_array();
  for (const ChatMessage& message : messages) {
    out.begin_object().field("role", message.role).field("content", message.content).end_object();
  }
  out.end_array();
}

std::string clean_chat_translation(std::string_view raw) {
  std::string text(raw);
  // Thinking is not the answer: a closed block goes, and so does everything after an
  // opening that never closes (the answer was cut off while the model thought).
  while (true) {
    // Each pass erases at least one tag, so the loop ends. "a</think>b" becomes "b",
    // "<think>a</think>b" becomes "b", and "b<think>a" becomes "b". The 8 added below is the
    // length of "</think>".
    const std::size_t close = text.find("</think>");
    const std::size_t open = text.find("<think>");
    if (close != std::string::npos && (open == std::string::npos || open > close)) {
      text.erase(0, close + 8);  // the template opened the block in the prompt
    } else if (open != std::string::npos) {
      text.erase(open, close == std::string::npos ? std::string::npos : close + 8 - open);
    } else {
      break;
    }
  }
  const std::string out = join_nonblank_lines(split(text, "\n"));
  // The label goes before the quotes, because it stands outside them: Translation: "X" becomes "X"
  // in quotes and then X. The other way round, the quotes would not be at the start and would
  // stay.
  std::string_view answer = trim_space(unlabel(trim_space(out)));
  return std::string(unquote(answer));
}

std::string BuildPrompt(std::string_view current_text,
                        const std::vector<std::string>& context_lines) {
  std::string prompt;
  // Only an estimate, with 64 bytes for each context line; longer lines just make the string grow.
  prompt.reserve(kUserOpen.size() + kContextHead.size() + kBlockSeparator.size() +
                 current_text.size() + kTurnEnd.size() + 64 * context_lines.size());
  prompt += kUserOpen;
  prompt += kContextHead;
  bool first = true;
  for (const std::string& line : context_lines) {
    std::string_view trimmed = trim_space(line);
    if (trimmed.empty()) {
      continue;
    }
    if (!first) {
      prompt += '\n';
    }
    prompt += trimmed;
    first = false;
  }
  prompt += kBlockSeparator;
  prompt += trim_space(current_text);
  prompt += kTurnEnd;
  return prompt;
}

std::string BuildPromptPrefix(const std::vector<std::string>& context_lines) {
  // With an empty cue the prompt is the common start followed directly by the turn end. Since
  // BuildPrompt puts the trimmed cue right after "CUR:\n", what is left here is a byte-for-byte
  // start of the later prompt.
  std::string prompt = BuildPrompt("", context_lines);
  if (prompt.size() > kTurnEnd.size() && prompt.ends_with(kTurnEnd)) {
    prompt.resize(prompt.size() - kTurnEnd.size());
  }
  return prompt;
}

std::string CleanTranslation(std::string_view raw) {
  static constexpr std::string_view kRemoved[] = {"<|im_start|>", "<|im_end|>", "assistant"};
  std::string stripped;
  stripped.reserve(raw.size());
  size_t pos = 0;
  // Removed text is never scanned again, so pieces that join up around a removed token stay:
  // "<|im_<|im_end|>end|>" leaves "<|im_end|>". Near the end substr returns a shorter piece, which
  // matches no token.
  while (pos < raw.size()) {
    bool removed = false;
    for (std::string_view token : kRemoved) {
      if (raw.substr(pos, token.size()) == token) {
        pos += token.size();
        removed = true;
        break;
      }
    }
    if (!removed) {
      stripped += raw[pos++];
    }
  }
  std::string out;
  for (std::string_view piece : split(stripped, "\n")) {
    std::string_view line = trim_space(piece);
    // The whole line goes, including text after the marker: "CUR: hello" is dropped, not shortened
    // to "hello".
    if (line.empty() || line.starts_with("CTX:") || line.starts_with("CUR:")) {
      continue;
    }
    if (!out.empty()) {
      out += '\n';
    }
    out += line;
  }
  return out;
}

}  // namespace kestrova::runtime
