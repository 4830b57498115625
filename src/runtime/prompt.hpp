// The prompt format "subtitle-v1": a ChatML user turn with a CTX: block (the lines
// shown before the cue) and a CUR: block (the line to translate), and the cleaning of
// the model's completion into the translation. Pure text functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::runtime {

// The complete prompt for one cue. Context lines are trimmed and blank ones dropped;
// no limit is applied here.
std::string BuildPrompt(std::string_view currentText, const std::vector<std::string>& contextLines);

// The beginning, up to and including "CUR:\n", that the prompt of any cue sent later
// with exactly these context lines starts with.
std::string BuildPromptPrefix(const std::vector<std::string>& contextLines);

// The translation in a raw completion: chat tokens and the word "assistant" removed
// in one left-to-right pass, lines trimmed, blank lines and echoed CTX:/CUR: marker
// lines dropped.
std::string CleanTranslation(std::string_view raw);

}  // namespace kestrova::runtime
