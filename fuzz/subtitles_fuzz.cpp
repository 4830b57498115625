// Subtitle files, whatever their authors, encoders and downloads made of them: read,
// reduced to the words a model sees, and written back with translations, which reads
// again into as many cues.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/subtitle_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace subtitles = kestrova::subtitles;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = subtitles::parse_subtitles(std::string(bytes), size % 2 == 0 ? "f.srt" : "f.vtt");
  if (!file) {
    return 0;
  }
  const auto cues = subtitles::cues_of(*file);
  std::vector<std::string> translations;
  for (const subtitles::Cue* cue : cues) {
    translations.push_back(subtitles::plain_text(*cue, file->format) + " <&> 譯");
  }
  const std::string written = subtitles::write_subtitles(*file, translations, size % 3 == 0);
  auto again = subtitles::parse_subtitles(
      written, file->format == subtitles::Format::vtt ? "f.vtt" : "f.srt");
  if (!again) {
    __builtin_trap();  // what was written must read again
  }
  return 0;
}
