// `kestrova translate`: a subtitle file (.srt, .vtt, .ass, .ssa) translated into a file beside it.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "cmd/kestrova/app.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/stop_signals.hpp"
#include "runtime/assembly.hpp"
#include "session/service.hpp"
#include "store/translator_choice.hpp"
#include "subtitles/translate_file.hpp"
#include "subtitles/video_file.hpp"
#include "ui/console.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

constexpr std::int64_t kMaxSubtitleBytes = 64 << 20;

// NAME.zh-Hant.EXT beside the input (EXT: the input's, or for a video file the
// extension of the subtitle format its track was in).
std::string default_output(const std::string& input, std::string_view subtitle_extension = "") {
  const std::string base = base_name(input);
  const std::size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string extension = !subtitle_extension.empty() ? std::string(subtitle_extension)
                                : dot == std::string::npos  ? ""
                                                            : base.substr(dot);
  return join_path({dir_name(input), stem + ".zh-Hant" + extension});
}

std::string_view extension_of(subtitles::Format format) {
  switch (format) {
    case subtitles::Format::vtt:
      return ".vtt";
    case subtitles::Format::ass:
      return ".ass";
    case subtitles::Format::srt:
      break;
  }
  return ".srt";
}

// A video file's subtitle track as a subtitle file: the one --track names or the English
// one, the tracks listed when there are several.
Result<subtitles::ExtractedTrack> read_video_track(const Context& ctx, const std::string& input,
                                                   int track_option) {
  auto tracks = subtitles::list_subtitle_tracks(ctx, input);
  if (!tracks) {
    return fail(tracks.error());
  }
  if (tracks->size() > 1) {
    ui::output() << "  " << ui::Bold(base_name(input)) << "  subtitle tracks:\n";
    for (const subtitles::SubtitleTrack& track : *tracks) {
      ui::output() << strformat("    %-3d %-4s %s%s%s", track.index,
                                track.language.empty() ? "-" : track.language.c_str(),
                                track.codec.c_str(), track.text ? "" : " (pictures)",
                                track.title.empty() ? "" : ("  " + track.title).c_str())
                   << '\n';
    }
  }
  auto chosen = subtitles::choose_track(*tracks, track_option);
  if (!chosen) {
    return fail(Error::wrap(input, chosen.error()));
  }
  if (tracks->size() > 1) {
    ui::PrintDetail(strformat("translating track %d; --track N chooses another", chosen->index));
  }
  return subtitles::extract_subtitle_track(ctx, input, *chosen);
}

// Cues in flight when --jobs is not given: a llama-server that Kestrova starts gets as
// many slots and decodes them together. Four gain on every machine measured (on two
// cores 1.2 times the rate of one at a time, more with more cores or a GPU), and four
// slots of a small model's context cost little memory; a model file over 3 GB gets two,
// since each slot's context grows with the model and large models on a CPU are
// compute-bound anyway.
int default_jobs(const std::string& model_path) {
  constexpr std::int64_t kLargeModelBytes = 3LL << 30;
  auto file = platform::stat_path(model_path);
  return file && file->kind == platform::FileKind::regular && file->size > kLargeModelBytes ? 2 : 4;
}

bool has_subtitle_extension(const std::string& name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view extension : {".srt", ".vtt", ".ass", ".ssa"}) {
    if (lower.ends_with(extension)) {
      // A translation made here is no input of a folder's run.
      return lower.find(".zh-hant.") == std::string::npos;
    }
  }
  return false;
}

// The files a run translates: each one named, and for a folder its subtitle files (not
// the translations made before), in name order.
Result<std::vector<std::string>> expand_inputs(const std::vector<std::string>& arguments) {
  std::vector<std::string> files;
  for (const std::string& argument : arguments) {
    auto info = platform::stat_path(argument);
    if (!info || info->kind != platform::FileKind::directory) {
      files.push_back(argument);
      continue;
    }
    auto names = platform::list_directory(argument);
    if (!names) {
      return fail(names.error());
    }
    std::sort(names->begin(), names->end());
    std::size_t found = 0;
    for (const std::string& name : *names) {
      const std::string path = join_path({argument, name});
      auto entry = platform::stat_path(path);
      if ((has_subtitle_extension(name) || subtitles::is_video_file_name(name)) && entry &&
          entry->kind == platform::FileKind::regular) {
        files.push_back(path);
        ++found;
      }
    }
    if (found == 0) {
      return fail(argument + " holds no subtitle or video files");
    }
  }
  return files;
}

// What the flags ask of a run.
struct TranslateFlags {
  std::string output;
  bool bilingual = false;
  int context = 1;
  std::int64_t jobs = 0;
  bool force = false;
  Duration cue_timeout{};
  bool fake = false;
  std::string backend_url;
  std::string encoding;
  int track = -1;
};

// Progress: one line redrawn on a terminal (at most ten times a second, and at the end),
// a line per tenth otherwise. Called from the translating threads.
class ProgressPrinter {
 public:
  ProgressPrinter() : terminal_(platform::platformStdoutIsTerminal()), started_(Clock::now()) {}

  void update(std::size_t done, std::size_t total) {
    std::lock_guard lock(mu_);
    finished_ = std::max(finished_, done);
    const Clock::time_point now = Clock::now();
    if (terminal_ && done != total && now - last_drawn_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    const std::string text =
        strformat("  Translated %zu/%zu cues  %.1f cues/s  %d:%02d left", done, total, rate,
                  static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    if (terminal_) {
      ui::output() << "\r\x1b[2K" << text << (done == total ? "\n" : "") << std::flush;
    } else if (const std::size_t tenth = total == 0 ? 10 : done * 10 / total; tenth > last_tenth_) {
      last_tenth_ = tenth;
      ui::output() << text << '\n' << std::flush;
    }
  }

  // A cue left untranslated, said on a line of its own.
  void left_as_it_was(const std::string& input, std::size_t line, const std::string& why) {
    std::lock_guard lock(mu_);
    if (terminal_ && finished_ > 0) {
      ui::output() << "\r\x1b[2K" << std::flush;
    }
    say(input + strformat(": line %zu: ", line) + why);
  }

  // Ends the line drawn in place after a failure; how many cues were finished.
  std::size_t end_after_failure() {
    std::lock_guard lock(mu_);
    if (terminal_ && finished_ > 0) {
      ui::output() << '\n';
    }
    return finished_;
  }

 private:
  std::mutex mu_;
  const bool terminal_;
  const Clock::time_point started_;
  std::size_t last_tenth_ = 0;
  std::size_t finished_ = 0;
  Clock::time_point last_drawn_{};
};

// One run of the command over its files. The translator is built once, when the first
// file that parses needs it.
class TranslateRun {
 public:
  TranslateRun(const TranslateFlags& flags, store::TranslatorChoice choice, Context ctx,
               const std::atomic<bool>& interrupted)
      : flags_(flags),
        choice_(std::move(choice)),
        ctx_(std::move(ctx)),
        interrupted_(interrupted) {}

  Result<void> translate_file(const std::string& input) {
    std::string_view subtitle_extension;
    auto file = read_input(input, subtitle_extension);
    if (!file) {
      return fail(file.error());
    }
    const std::size_t cue_count = subtitles::cues_of(*file).size();
    if (cue_count == 0) {
      return fail(input + " has no cues to translate");
    }
    const std::string output =
        flags_.output.empty() ? default_output(input, subtitle_extension) : flags_.output;
    if (auto writable = check_output(input, output); !writable) {
      return writable;
    }
    auto translating = service();
    if (!translating) {
      return fail(translating.error());
    }

    ProgressPrinter progress;
    ui::output() << "  " << ui::Bold(base_name(input)) << "  "
                 << ui::Dim(strformat("%zu cues, %lld at a time, with ", cue_count,
                                      static_cast<long long>(flags_.jobs)) +
                            choice_.describe() +
                            (file->encoding == "UTF-8" ? "" : ", read as " + file->encoding))
                 << '\n';
    auto translations = subtitles::translate_cues(
        ctx_, **translating, *file,
        {.jobs = static_cast<int>(flags_.jobs),
         .context_lines = flags_.context,
         .cue_timeout = flags_.cue_timeout,
         .progress = [&](std::size_t done, std::size_t total) { progress.update(done, total); },
         .left_as_it_was =
             [&](std::size_t line, const std::string& why) {
               progress.left_as_it_was(input, line, why);
             }});
    if (!translations) {
      return failure(translations.error(), progress.end_after_failure(), cue_count);
    }
    // Written a piece at a time: the output is never whole in memory.
    auto written = platform::write_file_atomically(
        output,
        [&](platform::File& out) {
          return subtitles::write_subtitles_to(
              *file, translations->lines, flags_.bilingual,
              [&out](std::string_view piece) { return out.write_all(piece); });
        },
        0644, ".tmp");
    if (!written) {
      return fail(written.error());
    }
    ui::output() << ui::OK("\u2713 Translated") << "  " << ui::CompactPath(output) << '\n';
    if (translations->left > 0) {
      ui::PrintDetail(strformat("%zu of %zu cues were left as they were (said above)",
                                translations->left, cue_count));
    }
    if (translations->reused > 0) {
      ui::PrintDetail(
          strformat("%zu of %zu cues were translated before", translations->reused, cue_count));
    }
    return {};
  }

 private:
  // A subtitle file, or the subtitle track of a video file (`extension` is then the
  // track's own); what a player skips is kept in the output as it was, and said.
  Result<subtitles::SubtitleFile> read_input(const std::string& input,
                                             std::string_view& extension) {
    Result<subtitles::SubtitleFile> file = fail("");
    if (subtitles::is_video_file_name(input)) {
      auto track = read_video_track(ctx_, input, flags_.track);
      if (!track) {
        return fail(track.error());
      }
      extension = extension_of(track->format);
      file = subtitles::parse_subtitles(std::move(track->bytes), "track" + std::string(extension));
    } else {
      auto bytes = platform::read_regular_file(input, kMaxSubtitleBytes);
      if (!bytes) {
        return fail(bytes.error());
      }
      file = subtitles::parse_subtitles(std::move(*bytes), input, flags_.encoding);
    }
    if (!file) {
      return fail(Error::wrap(input, file.error()));
    }
    for (const std::string& skipped : file->skipped) {
      say(input + ": " + skipped);
    }
    return file;
  }

  // Where the output goes must take it, before any cue is translated.
  Result<void> check_output(const std::string& input, const std::string& output) const {
    if (auto existing = platform::stat_path(output, platform::Links::no_follow);
        existing && existing->kind != platform::FileKind::missing) {
      std::error_code error;
      if (std::filesystem::equivalent(input, output, error)) {
        return fail("the output " + output + " is the input; -o another name");
      }
      if (!flags_.force) {
        return fail(output + " exists already; give --force to replace it, or -o another name");
      }
    }
    if (auto folder = platform::stat_path(dir_name(output));
        !folder || folder->kind != platform::FileKind::directory) {
      return fail("cannot write " + output + ": its folder " + dir_name(output) +
                  " does not exist");
    }
    if (auto existing = platform::stat_path(output);
        existing && existing->kind == platform::FileKind::directory) {
      return fail("cannot write " + output + ": it is a folder");
    }
    return {};
  }

  Result<session::Service*> service() {
    if (service_) {
      return service_.get();
    }
    runtime::TranslatorOptions options = choice_.options;
    options.slots = static_cast<int>(flags_.jobs);
    options.all_processors = true;  // the user waits for the files: every processor computes
    options.report = [](const Error& event) { say(event.message()); };
    auto made = runtime::buildTranslator(ctx_, options);
    if (!made) {
      return fail(interrupted_ ? Error("interrupted") : made.error());
    }
    built_.emplace(std::move(*made));
    // Lines translated before (by any run, or in the browser) come from the store; every
    // new one goes into it, however fast they come: the writer is waited for.
    translation_store_ = open_translation_store(flags_.fake, flags_.backend_url,
                                                [](const Error& event) { say(event.message()); });
    if (translation_store_) {
      translation_store_->wait_when_full(std::chrono::seconds(30));
    }
    service_ =
        session::Service::NewService(built_->translator, built_->profile, translation_store_);
    return service_.get();
  }

  // A file that stopped part way: what was translated is kept in the store, and said.
  Result<void> failure(const Error& error, std::size_t finished, std::size_t cue_count) const {
    if (interrupted_) {
      return fail(
          strformat("interrupted: %zu of %zu cues done, no file written", finished, cue_count) +
          (translation_store_ ? "; run the same command again to go on from there" : ""));
    }
    if (!translation_store_) {
      return fail(error);
    }
    return fail(Error::with_cause(
        error.message() +
            strformat("\n%zu of %zu cues are translated and kept; run the same command again "
                      "to go on from there",
                      finished, cue_count),
        error));
  }

  const TranslateFlags& flags_;
  const store::TranslatorChoice choice_;
  const Context ctx_;
  const std::atomic<bool>& interrupted_;
  std::optional<runtime::BuiltTranslator> built_;
  std::shared_ptr<translations::TranslationStore> translation_store_;
  std::shared_ptr<session::Service> service_;
};

// Several files: a failure does not stop the others; one summary at the end.
Result<void> translate_files(TranslateRun& run, const std::vector<std::string>& inputs,
                             const std::atomic<bool>& interrupted) {
  std::size_t failed = 0;
  for (const std::string& input : inputs) {
    if (interrupted) {
      break;
    }
    if (auto done = run.translate_file(input); !done) {
      ++failed;
      ui::PrintError(done.error());
    }
  }
  if (interrupted) {
    return fail("interrupted");
  }
  ui::PrintBlank();
  const std::size_t translated = inputs.size() - failed;
  if (failed == 0) {
    ui::output() << ui::OK(strformat("\u2713 %zu files translated", translated)) << '\n';
    return {};
  }
  ui::output() << ui::Fail(strformat("\u2717 %zu of %zu files failed", failed, inputs.size()))
               << (translated > 0 ? strformat("  (%zu translated)", translated) : "") << '\n';
  return fail(Error::silent(Error(strformat("%zu files failed", failed))));
}

}  // namespace

Result<void> translateCommand(const Args& args) {
  FlagSet flags("translate");
  const std::string& output_option = flags.add_string(
      "o", "", "output file of a single input (default: NAME.zh-Hant.EXT beside the input)");
  const bool& bilingual =
      flags.add_bool("bilingual", false, "keep each English line above its translation");
  const std::int64_t& context = flags.add_int("context", 1, "earlier lines sent with each (0-8)");
  const std::int64_t& jobs_option =
      flags.add_int("jobs", 0, "cues translated at once (0: 4, or 2 for a model over 3 GB)");
  const bool& force = flags.add_bool("force", false, "overwrite an existing output file");
  const Duration& cue_timeout = flags.add_duration("timeout", std::chrono::minutes(5),
                                                   "the longest one cue may take (at most 1h)");
  const std::string& model_option = flags.add_string(
      "model", "", "model channel or .gguf file (default: the one chosen with model use)");
  const bool& fake = flags.add_bool("fake-backend", defaultFakeBackend(), "use the fake backend");
  const std::string& backend_url =
      flags.add_string("backend-url", "", "existing llama-server URL for development");
  const std::string& encoding = flags.add_string(
      "encoding", "", "the input's encoding (default: told from the text), e.g. cp1252, big5");
  const std::int64_t& track_option =
      flags.add_int("track", -1, "the subtitle track of a video file (default: the English one)");
  auto arguments = parse_flags_and_arguments(flags, args);
  if (!arguments) {
    return fail(arguments.error());
  }
  if (arguments->empty()) {
    return fail("translate needs a subtitle file (.srt, .vtt, .ass or .ssa) or a folder of them");
  }
  if (context < 0 || context > 8 || jobs_option < 0 || jobs_option > 64) {
    return fail("--context must be 0 to 8 and --jobs 1 to 64");
  }
  if (cue_timeout <= Duration::zero() || cue_timeout > std::chrono::hours(1)) {
    return fail("--timeout must be more than 0s and at most 1h");
  }
  auto inputs = expand_inputs(*arguments);
  if (!inputs) {
    return fail(inputs.error());
  }
  if (!output_option.empty() && inputs->size() != 1) {
    return fail("-o names the output of a single input; without it each goes beside its input");
  }

  // Ctrl+C (or SIGTERM) ends the work cleanly: no output is written, and what was
  // translated is kept in the store for the next run. Blocked before any thread starts.
  Context ctx = Context::background().with_cancel();
  std::atomic<bool> interrupted{false};
  auto signals = platform::StopSignalWatcher::start([&] {
    interrupted = true;
    ctx.cancel();
  });
  if (!signals) {
    return fail(signals.error());
  }

  // What it translates with, chosen as every front door chooses it: the model named
  // (a channel or a .gguf file) or selected, or the server chosen with `backend set`.
  auto choice = choose_usable_translator({.model = model_option,
                                          .fake = fake,
                                          .backend_url = backend_url,
                                          .backend_word = defaultBackendMode()});
  if (!choice) {
    return fail(choice.error());
  }
  const std::int64_t jobs = jobs_option > 0 ? jobs_option : default_jobs(choice->options.modelPath);
  const TranslateFlags run_flags{.output = output_option,
                                 .bilingual = bilingual,
                                 .context = static_cast<int>(context),
                                 .jobs = jobs,
                                 .force = force,
                                 .cue_timeout = cue_timeout,
                                 .fake = fake,
                                 .backend_url = backend_url,
                                 .encoding = encoding,
                                 .track = static_cast<int>(track_option)};
  TranslateRun run(run_flags, std::move(*choice), ctx, interrupted);
  if (inputs->size() == 1) {
    return run.translate_file(inputs->front());
  }
  return translate_files(run, *inputs, interrupted);
}

}  // namespace kestrova::cmd
