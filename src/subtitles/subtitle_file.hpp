// Subtitle files as people have them: SubRip (.srt) and WebVTT (.vtt), in UTF-8 with or
// without a byte-order mark or in UTF-16 with one, with CRLF or LF line ends, a final
// blank line or none, cue numbers in any order. Read into blocks that are written back
// as they were (numbering, timings, cue settings, notes and styles), with each cue's text
// replaced or followed by its translation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestrova::subtitles {

enum class Format { srt, vtt };

struct Cue {
  std::string identifier;          // the SubRip number or WebVTT cue identifier; may be empty
  std::string timing;              // the timing line as written, cue settings included
  std::vector<std::string> lines;  // the text lines, markup included
  std::size_t line_number = 0;     // where the cue starts in the file (1-based)
};

// A block of the file: a cue, or text kept as it is (the WebVTT header, NOTE, STYLE and
// REGION blocks).
struct Block {
  bool is_cue = false;
  Cue cue;
  std::string text;  // for a block that is not a cue
};

struct SubtitleFile {
  Format format = Format::srt;
  std::vector<Block> blocks;
  bool crlf = false;  // written with CRLF line ends, as it was read
};

// Reads a file's bytes; `name` (its file name) decides the format with its extension
// when the text does not (a WebVTT file starts with "WEBVTT"). Errors name the line:
// "line 7: broken timestamp ...", or say the text is not subtitles.
Result<SubtitleFile> ParseSubtitles(std::string_view bytes, std::string_view name);

// A cue's words without markup (<i>, <b>, <u>, <font ...>, voice spans, {\an8}) on one
// line: what is translated.
std::string PlainText(const Cue& cue);

// The file in UTF-8 (no byte-order mark), each cue's text replaced by its translation
// (`translations[i]` for the i-th cue; an empty one keeps the cue as it was), or kept
// above it when `bilingual`. Markup that wraps a whole cue (<i>...</i>) wraps its
// translation too.
std::string WriteSubtitles(const SubtitleFile& file, const std::vector<std::string>& translations,
                           bool bilingual);

// The cues of the file, in file order.
std::vector<const Cue*> Cues(const SubtitleFile& file);

}  // namespace kestrova::subtitles
