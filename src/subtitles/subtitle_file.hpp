// Subtitle files as people have them: SubRip (.srt), WebVTT (.vtt) and Advanced
// SubStation Alpha (.ass, .ssa: its Dialogue events' text), in UTF-8, UTF-16
// or UTF-32 with a byte-order mark, UTF-8 without one, or another encoding told from
// the text (or named); with CRLF, LF or lone CR line ends, a final blank line or none,
// cue numbers in any order. Read as players read them: WebVTT by the rules browsers
// follow, SubRip as ffmpeg does (a timing line starts a cue, blank line before it or
// not); what a player would skip is kept, as it was, and said. Written back as it was
// read (numbering, timings, cue settings, notes and styles), with each cue's text
// replaced or followed by its translation.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestrova::subtitles {

enum class Format { srt, vtt, ass };

// A cue's parts, as views into the text of the file it was read from (SubtitleFile::text),
// kept as one pointer and 32-bit offsets: a file of millions of tiny cues costs little
// more than its text.
class Cue {
 public:
  Cue() = default;
  // `identifier`, `timing` and `body` are views into one text, in that order (any may be
  // empty), within 4 GB of each other.
  Cue(std::string_view identifier, std::string_view timing, std::string_view body,
      std::size_t line_number);

  // The SubRip number or WebVTT cue identifier (may be empty); for ASS/SSA, the event's
  // line up to its Text field ("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,").
  std::string_view identifier() const { return {base_, identifier_size_}; }
  // The timing line as written, cue settings included.
  std::string_view timing() const { return {base_ + timing_at_, timing_size_}; }
  // The text, markup included, from its first line to the end of its last (ASS: the one
  // Text field); its lines are split when they are needed.
  std::string_view body() const { return {base_ + body_at_, body_size_}; }
  std::size_t line_number() const { return line_number_; }  // where it starts (1-based)

  // The text lines ("\r\n", "\r" and "\n" end one).
  std::vector<std::string_view> lines() const;

 private:
  const char* base_ = "";
  std::uint32_t identifier_size_ = 0;
  std::uint32_t timing_at_ = 0;
  std::uint32_t timing_size_ = 0;
  std::uint32_t body_at_ = 0;
  std::uint32_t body_size_ = 0;
  std::uint32_t line_number_ = 0;
};

// A block of the file: a cue, or text kept as it is (the WebVTT header, NOTE, STYLE and
// REGION blocks, and what a player skips), which is kept as a cue's body.
struct Block {
  bool is_cue = false;
  Cue cue;

  // A block that is not a cue: its text as it stands in SubtitleFile::text, line ends as
  // they were.
  std::string_view text() const { return cue.body(); }
  static Block kept(std::string_view text) { return {false, Cue({}, {}, text, 0)}; }
};

struct SubtitleFile {
  // The file's text as UTF-8, which the cues' views point into; shared by copies.
  std::shared_ptr<const std::string> text;
  Format format = Format::srt;
  std::vector<Block> blocks;
  bool crlf = false;     // written with CRLF line ends, as it was read
  std::string encoding;  // what the file was in: "UTF-8", "UTF-16LE", "WINDOWS-1252", ...
  // What a player skips, one line each: "line 57: skipped: broken timestamp \"...\"".
  std::vector<std::string> skipped;
};

// The text of a file's bytes as UTF-8, and the encoding it was in: the byte-order
// mark's, else `encoding` when one is named, else UTF-8 when the bytes are UTF-8, else
// the one the text looks like.
struct DecodedText {
  std::string text;
  std::string encoding;
};
Result<DecodedText> decode_text(std::string bytes, const std::string& encoding = "");

// Reads a file's bytes (decoded as decode_text does); `name` (its file name) decides the
// format with its extension when the text does not (a WebVTT file starts with
// "WEBVTT"). A file is refused only when no cue can be found in it.
Result<SubtitleFile> parse_subtitles(std::string bytes, std::string_view name,
                                     const std::string& encoding = "");

// A cue's words without markup (<i>, <b>, <u>, <font ...>, class, voice and language
// spans, karaoke times, {\an8}) on one line, with WebVTT's character references
// decoded: what is translated. Text in angle brackets that is no tag stays text.
std::string plain_text(const Cue& cue, Format format);

// A part of a cue translated on its own, with the markup kept around its translation.
// A cue is one piece, except: a cue whose lines each start with a speaker's dash ("- At
// two in the morning?" / "- Yes.") is a piece per line, the dash kept in front; a cue
// with a line of its own in markup (<i>a voice off</i> over a plain line) is a piece per
// line; a leading label in markup ("<b>DETECTIVE:</b> Sit down.") is a piece of its own.
struct Piece {
  std::string text;   // its words, as plain_text gives them
  std::string open;   // markup (and a speaker's dash) written before its translation
  std::string close;  // markup written after it
  std::string after;  // what follows it: "\n" before the next line, " " after a label
};
std::vector<Piece> cue_pieces(const Cue& cue, Format format);

// A text for each cue of a file, kept in shared buffers of 1 MB: a file of millions of
// short cues costs their text and 12 bytes a cue, not a string and an allocation each.
// Not for several threads at once.
class CueTexts {
 public:
  CueTexts() = default;
  explicit CueTexts(std::size_t count) : places_(count) {}
  CueTexts(std::initializer_list<std::string_view> texts);
  CueTexts(const std::vector<std::string>& texts);  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return places_.size(); }
  std::string_view operator[](std::size_t index) const;
  // Sets the text of cue `index` (< size()); a text set again leaves its old bytes unused.
  void set(std::size_t index, std::string_view text);

 private:
  struct Place {
    std::uint32_t chunk = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  std::vector<std::string> chunks_;
  std::vector<Place> places_;
};

// The file in UTF-8 (no byte-order mark), each cue's text replaced by its translation
// (`translations[i]` for the i-th cue; an empty one keeps the cue as it was), or kept
// above it when `bilingual`. A cue of several pieces is translated as their translations
// on a line each, and written with each piece's markup; otherwise markup that wraps the
// whole cue (<i>...</i>, a voice span) wraps its translation, and a translation on one
// line wider than 16 full-width characters is broken into two balanced lines. In WebVTT,
// "&", "<" and ">" of a translation are escaped.
std::string write_subtitles(const SubtitleFile& file, const CueTexts& translations, bool bilingual);
// The same, handed to `sink` a piece at a time (a block, or a line) rather than kept
// whole: a film's worth of output never has to be in memory at once. Stops at the
// first piece `sink` refuses, with its error.
Result<void> write_subtitles_to(const SubtitleFile& file, const CueTexts& translations,
                                bool bilingual,
                                const std::function<Result<void>(std::string_view)>& sink);

// The cues of the file, in file order.
std::vector<const Cue*> cues_of(const SubtitleFile& file);

}  // namespace kestrova::subtitles
