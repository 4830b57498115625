// Subtitles inside video files (.mkv, .mp4, .webm, .mov, ...): the container's subtitle
// tracks listed, one chosen, and a text track's cues taken out as a subtitle file of its
// own kind (SubRip, ASS/SSA or WebVTT). Tracks of pictures (PGS, VobSub, DVB) are
// listed but cannot be translated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "subtitles/subtitle_file.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::subtitles {

bool is_video_file_name(std::string_view name);

struct SubtitleTrack {
  int index = 0;         // the container's stream number (what --track names)
  std::string codec;     // "subrip", "ass", "mov_text", "webvtt", "hdmv_pgs_subtitle", ...
  std::string language;  // as the container tags it ("eng"), or ""
  std::string title;
  bool text = true;  // false: a track of pictures
};

// The subtitle tracks of a video file, in stream order.
Result<std::vector<SubtitleTrack>> list_subtitle_tracks(const Context& ctx,
                                                        const std::string& path);

// The track to translate: the one `asked` names (a stream number; -1: none named), else
// the only English text track, else the only text track. An error says why none was
// chosen (none, pictures only, several) and how to choose.
Result<SubtitleTrack> choose_track(const std::vector<SubtitleTrack>& tracks, int asked);

struct ExtractedTrack {
  std::string bytes;  // a whole subtitle file, UTF-8
  Format format = Format::srt;
};
// A text track's cues as a subtitle file, in time order.
Result<ExtractedTrack> extract_subtitle_track(const Context& ctx, const std::string& path,
                                              const SubtitleTrack& track);

}  // namespace kestrova::subtitles
