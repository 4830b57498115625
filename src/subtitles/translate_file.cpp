#include "subtitles/translate_file.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "util/text.hpp"

namespace kestrova::subtitles {

Result<FileTranslation> TranslateCues(const Context& ctx, runtime::Translator& translator,
                                      const SubtitleFile& file,
                                      const TranslateFileOptions& options) {
  const std::vector<const Cue*> cues = Cues(file);
  std::vector<std::string> plain;
  plain.reserve(cues.size());
  for (const Cue* cue : cues) {
    plain.push_back(PlainText(*cue));
  }
  std::vector<std::string> translations(cues.size());
  Context work = ctx.with_cancel();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> reused{0};
  std::mutex mu;  // guards failure
  std::optional<Error> failure;
  const int context_lines = std::clamp(options.context_lines, 0, 8);

  auto worker = [&] {
    while (!work.done()) {
      const std::size_t i = next++;
      if (i >= cues.size()) {
        return;
      }
      if (!plain[i].empty()) {
        runtime::TranslateRequest request;
        request.CurrentText = plain[i];
        // The nearest non-blank lines before it, oldest first.
        std::vector<std::size_t> earlier;
        for (std::size_t k = i;
             k > 0 && earlier.size() < static_cast<std::size_t>(context_lines);) {
          --k;
          if (!plain[k].empty()) {
            earlier.push_back(k);
          }
        }
        for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
          request.ContextLines.push_back(plain[*it]);
        }
        request.ContextLimit = context_lines;
        request.SourceLanguage = options.source_language;
        request.TargetLanguage = "zh-Hant";
        request.WarmNext = false;  // the next cues are in flight already
        auto translated = translator.Translate(work, request);
        if (!translated) {
          std::lock_guard lock(mu);
          if (!failure) {
            failure = Error::wrap(strformat("line %zu", cues[i]->line_number), translated.error());
          }
          work.cancel();
          return;
        }
        translations[i] = translated->Translation;
        if (translated->Cache == "hit") {
          ++reused;
        }
      }
      const std::size_t finished = ++done;
      if (options.progress) {
        options.progress(finished, cues.size());
      }
    }
  };
  const int jobs = std::clamp(options.jobs, 1, 64);
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer in flight; the work still gets done
    }
  }
  worker();
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (failure) {
    return fail(*failure);
  }
  if (auto ended = ctx.err()) {
    return fail(*ended);
  }
  return FileTranslation{std::move(translations), reused.load()};
}

}  // namespace kestrova::subtitles
