// Translating a whole subtitle file: every cue with the lines before it as context (the
// original lines, so that cues need not wait for each other), several cues in flight at
// once so that a server decodes them together.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/contract.hpp"
#include "subtitles/subtitle_file.hpp"
#include "util/context.hpp"

namespace kestrova::subtitles {

struct TranslateFileOptions {
  int jobs = 1;           // cues in flight at once
  int context_lines = 1;  // earlier lines sent with each cue (0 to 8)
  std::string source_language = "en";
  // The longest one cue may take (a server that queues requests, or loads its model
  // cold, may take long); zero: no limit of its own.
  Duration cue_timeout{0};
  // Told after each cue (done, total), on the thread that finished it.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // A line longer than this many bytes is not sent (the front doors' limit): its cue is
  // left as it was.
  std::size_t max_text_bytes = 4096;
  // Told of each cue left as it was (its line in the file and why), on the thread that
  // met it: one too long, or one the translator refused (a 4xx answer).
  std::function<void(std::size_t line, const std::string& why)> left_as_it_was;
};

struct FileTranslation {
  CueTexts lines;          // each cue's translation, in order ("" for a cue without words)
  std::size_t reused = 0;  // cues answered from a cache, not translated anew
  std::size_t left = 0;    // cues left as they were (too long, or refused)
};

// Translates every cue of the file. A cue that cannot be translated by itself (too long,
// or refused by the translator as too large) is left as it was and told; the rest goes
// on. A failure of the server (no answer, an error answer, no answer within
// cue_timeout) ends the work (cues in flight are cancelled) and says so.
Result<FileTranslation> translate_cues(const Context& ctx, runtime::Translator& translator,
                                       const SubtitleFile& file,
                                       const TranslateFileOptions& options);

}  // namespace kestrova::subtitles
