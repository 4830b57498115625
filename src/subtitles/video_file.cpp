/*
 * Recognises a video file by its name's extension and settles which of its subtitle tracks gets
 * translated. choose_track has two paths: a track asked for by number is taken or refused, with no
 * fallback to another; without a number, the text tracks are collected, the English ones among
 * them apart, and a track is taken only where a single candidate remains. A refusal is an error
 * whose message says why.
 */
#include "subtitles/video_file.hpp"

#include "util/text.hpp"

namespace kestrova::subtitles {

bool is_video_file_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view extension : {".mkv", ".mk3d", ".mp4", ".m4v", ".webm", ".mov"}) {
    if (lower.ends_with(extension)) {
      return true;
    }
  }
  return false;
}

namespace {

bool is_english(std::string_view language) {
  const std::string lower = ascii_lower(language);
  // "en-GB" counts because of its dash; "enm" does not.
  return lower == "eng" || lower == "en" || lower.starts_with("en-");
}

std::string describe(const SubtitleTrack& track) {
  std::string text = strformat("track %d (%s", track.index, track.codec.c_str());
  if (!track.language.empty()) {
    text += ", " + track.language;
  }
  return text + ")";
}

}  // namespace

Result<SubtitleTrack> choose_track(const std::vector<SubtitleTrack>& tracks, int asked) {
  if (asked >= 0) {
    for (const SubtitleTrack& track : tracks) {
      if (track.index == asked) {
        if (!track.text) {
          return fail(describe(track) +
                      " is made of pictures (a text track is needed to translate)");
        }
        return track;
      }
    }
    return fail(strformat("there is no subtitle track %d", asked));
  }
  // These point into `tracks`, and the chosen one is copied on return. Given an English picture
  // track and a French text track, `english` stays empty and the French one is taken.
  std::vector<const SubtitleTrack*> text;
  std::vector<const SubtitleTrack*> english;
  for (const SubtitleTrack& track : tracks) {
    if (track.text) {
      text.push_back(&track);
      if (is_english(track.language)) {
        english.push_back(&track);
      }
    }
  }
  if (tracks.empty()) {
    return fail("no subtitle tracks");
  }
  if (text.empty()) {
    return fail("only subtitle tracks of pictures (" + tracks.front().codec +
                "), which cannot be translated");
  }
  if (english.size() == 1) {
    return *english.front();
  }
  if (text.size() == 1) {
    return *text.front();
  }
  return fail(strformat("%zu text subtitle tracks%s; choose one with --track N", text.size(),
                        english.empty() ? " and none is English" : " are English"));
}

}  // namespace kestrova::subtitles
