// The Windows build has no FFmpeg to read video files with: it says so.
#include "subtitles/video_file.hpp"

namespace kestrova::subtitles {
namespace {

Error not_in_this_build() {
  return Error(
      "this Windows build cannot read subtitles inside video files; take them out first (for "
      "example: ffmpeg -i movie.mkv movie.srt) and translate that file");
}

}  // namespace

Result<std::vector<SubtitleTrack>> list_subtitle_tracks(const Context&, const std::string&) {
  return fail(not_in_this_build());
}

Result<ExtractedTrack> extract_subtitle_track(const Context&, const std::string&,
                                              const SubtitleTrack&) {
  return fail(not_in_this_build());
}

}  // namespace kestrova::subtitles
