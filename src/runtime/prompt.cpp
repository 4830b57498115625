#include "runtime/prompt.hpp"

#include "util/text.hpp"

namespace kestrova::runtime {
namespace {

constexpr std::string_view kUserOpen = "<|im_start|>user\n";
constexpr std::string_view kContextHead = "CTX:\n";
constexpr std::string_view kBlockSeparator = "\n\nCUR:\n";
constexpr std::string_view kTurnEnd = "<|im_end|>\n<|im_start|>assistant\n";

}  // namespace

std::string BuildPrompt(std::string_view currentText,
                        const std::vector<std::string>& contextLines) {
  std::string prompt;
  prompt.reserve(kUserOpen.size() + kContextHead.size() + kBlockSeparator.size() +
                 currentText.size() + kTurnEnd.size() + 64 * contextLines.size());
  prompt += kUserOpen;
  prompt += kContextHead;
  bool first = true;
  for (const std::string& line : contextLines) {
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
  prompt += trim_space(currentText);
  prompt += kTurnEnd;
  return prompt;
}

std::string BuildPromptPrefix(const std::vector<std::string>& contextLines) {
  std::string prompt = BuildPrompt("", contextLines);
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
