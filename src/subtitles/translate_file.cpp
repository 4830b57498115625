#include "subtitles/translate_file.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "util/duration.hpp"
#include "util/text.hpp"

namespace kestrova::subtitles {
namespace {

// What a failed cue says: a refusal of the cue itself names its line; anything else is
// about the server that translates.
Error describe_failure(const Error& error, std::size_t line, bool timed_out, Duration limit) {
  if (timed_out) {
    return Error(
        strformat("no answer within %s for the cue at line %zu (--timeout sets the "
                  "limit)",
                  format_duration(limit).c_str(), line));
  }
  const Error* coded = error.find(ErrorKind::coded);
  if (coded != nullptr && coded->status() >= 400 && coded->status() < 500) {
    return Error::wrap(strformat("the cue at line %zu", line), error);
  }
  return error;
}

}  // namespace

Result<FileTranslation> TranslateCues(const Context& ctx, runtime::Translator& translator,
                                      const SubtitleFile& file,
                                      const TranslateFileOptions& options) {
  const std::vector<const Cue*> cues = Cues(file);
  std::vector<std::string> plain;
  plain.reserve(cues.size());
  for (const Cue* cue : cues) {
    plain.push_back(PlainText(*cue, file.format));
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
        Context cue = options.cue_timeout > Duration::zero()
                          ? work.with_timeout(options.cue_timeout)
                          : work.with_cancel();
        auto translated = translator.Translate(cue, request);
        const bool timed_out = !translated && !work.done() && cue.done();
        cue.cancel();
        if (!translated) {
          std::lock_guard lock(mu);
          if (!failure && !work.done()) {
            failure = describe_failure(translated.error(), cues[i]->line_number, timed_out,
                                       options.cue_timeout);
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
