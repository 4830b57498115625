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

// One function on purpose: the workers, the look-ahead and the failure path share the
// cue counters, the translations and the first failure, guarded together.
Result<FileTranslation> translate_cues(const Context& ctx, runtime::Translator& translator,
                                       const SubtitleFile& file,
                                       const TranslateFileOptions& options) {
  const std::vector<const Cue*> cues = cues_of(file);
  // A cue's words and pieces are made when they are needed, not kept for the whole
  // file: a film's worth of them would take several times the file's size.
  CueTexts translations(cues.size());
  Context work = ctx.with_cancel();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> reused{0};
  std::atomic<std::size_t> left{0};
  auto leave = [&](std::size_t i, const std::string& why) {
    ++left;
    if (options.left_as_it_was) {
      options.left_as_it_was(cues[i]->line_number(), why);
    }
  };
  std::mutex mu;  // guards failure and translations
  std::optional<Error> failure;
  const auto context_lines = static_cast<std::size_t>(std::clamp(options.context_lines, 0, 8));

  // The lines before piece `k` of cue `i`, oldest first: the pieces of the same cue
  // before it (the other speakers), then the nearest non-blank cues before it.
  auto context_of = [&](std::size_t i, const std::vector<Piece>& pieces, std::size_t k) {
    std::vector<std::string> earlier;
    for (std::size_t p = k; p > 0 && earlier.size() < context_lines;) {
      --p;
      if (!pieces[p].text.empty()) {
        earlier.push_back(pieces[p].text);
      }
    }
    for (std::size_t c = i; c > 0 && earlier.size() < context_lines;) {
      --c;
      if (std::string words = plain_text(*cues[c], file.format); !words.empty()) {
        earlier.push_back(std::move(words));
      }
    }
    std::reverse(earlier.begin(), earlier.end());
    return earlier;
  };

  auto worker = [&] {
    while (!work.done()) {
      const std::size_t i = next++;
      if (i >= cues.size()) {
        return;
      }
      const std::vector<Piece> pieces = cue_pieces(*cues[i], file.format);
      std::vector<std::string> parts;
      std::size_t hits = 0;
      std::size_t asked = 0;
      bool kept = false;  // left as it was
      for (std::size_t k = 0; k < pieces.size() && !kept; ++k) {
        if (pieces[k].text.empty()) {
          parts.emplace_back();
          continue;
        }
        if (pieces[k].text.size() > options.max_text_bytes) {
          leave(i, strformat("left as it was: the line is longer than %zu bytes",
                             options.max_text_bytes));
          kept = true;
          break;
        }
        runtime::TranslateRequest request;
        request.CurrentText = pieces[k].text;
        request.ContextLines = context_of(i, pieces, k);
        request.ContextLimit = static_cast<int>(context_lines);
        request.SourceLanguage = options.source_language;
        request.TargetLanguage = "zh-Hant";
        request.warm_next = false;  // the next cues are in flight already
        Context cue = options.cue_timeout > Duration::zero()
                          ? work.with_timeout(options.cue_timeout)
                          : work.with_cancel();
        auto translated = translator.Translate(cue, request);
        const bool timed_out = !translated && !work.done() && cue.done();
        cue.cancel();
        if (!translated && !timed_out && !work.done()) {
          const Error* coded = translated.error().find(ErrorKind::coded);
          if (coded != nullptr && ((coded->status() >= 400 && coded->status() < 500) ||
                                   coded->code() == "translation_too_large")) {
            leave(i, "left as it was: " + translated.error().message());
            kept = true;
            break;
          }
        }
        if (!translated) {
          std::lock_guard lock(mu);
          if (!failure && !work.done()) {
            failure = describe_failure(translated.error(), cues[i]->line_number(), timed_out,
                                       options.cue_timeout);
          }
          work.cancel();
          return;
        }
        ++asked;
        hits += translated->Cache == runtime::CacheUse::hit ? 1 : 0;
        // A piece's translation is one line: the pieces are a line each.
        std::string line = translated->Translation;
        for (char& c : line) {
          c = c == '\n' ? ' ' : c;
        }
        parts.push_back(pieces.size() > 1 ? line : translated->Translation);
      }
      if (!kept) {
        const std::string translation = pieces.size() > 1 ? join(parts, "\n") : parts.front();
        std::lock_guard lock(mu);
        translations.set(i, translation);
      }
      if (asked > 0 && hits == asked) {
        ++reused;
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
  return FileTranslation{std::move(translations), reused.load(), left.load()};
}

}  // namespace kestrova::subtitles
