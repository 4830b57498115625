#include "subtitles/subtitle_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "platform/text_encoding.hpp"
#include "util/text.hpp"

namespace kestrova::subtitles {
namespace {

// How much of a line a message quotes.
constexpr std::size_t kQuoted = 60;

// UTF-16 text (after its byte-order mark) as UTF-8; an unpaired surrogate becomes
// U+FFFD.
std::string from_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8))
                         : static_cast<char32_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// UTF-32 text (after its byte-order mark) as UTF-8; what is no code point becomes U+FFFD.
std::string from_utf32(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    char32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + (little_endian ? 3 - k : k)]);
      c = (c << 8) | byte;
    }
    append_utf8(out, c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
  }
  return out;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t width = 0;
    if (decode_utf8(text, at, width) == 0xFFFD && width == 1) {
      return false;
    }
    at += width;
  }
  return true;
}

// UTF-16 without a byte-order mark shows as a zero byte in every other place of its
// ASCII characters: "LE" or "BE" when most of the first bytes look so, else "".
std::string_view utf16_without_mark(std::string_view bytes) {
  const std::size_t size = std::min<std::size_t>(bytes.size(), 4096) & ~std::size_t{1};
  if (size < 16) {
    return "";
  }
  std::size_t even_zero = 0;
  std::size_t odd_zero = 0;
  for (std::size_t i = 0; i < size; i += 2) {
    even_zero += bytes[i] == '\0' ? 1 : 0;
    odd_zero += bytes[i + 1] == '\0' ? 1 : 0;
  }
  const std::size_t pairs = size / 2;
  if (odd_zero * 10 >= pairs * 6 && even_zero * 10 < pairs) {
    return "LE";
  }
  if (even_zero * 10 >= pairs * 6 && odd_zero * 10 < pairs) {
    return "BE";
  }
  return "";
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) {
    ++at;
  }
  return at;
}

// Digits at `at`, at least `least` and at most `most` of them; the position after
// them, or npos.
std::size_t scan_digits(std::string_view s, std::size_t at, std::size_t least, std::size_t most) {
  std::size_t end = at;
  while (end < s.size() && is_digit(s[end]) && end - at < most) {
    ++end;
  }
  if (end - at < least || (end < s.size() && is_digit(s[end]))) {
    return std::string_view::npos;
  }
  return end;
}

// A timestamp at `at`: "[hours:]mm:ss[,.]fff" (one or two digits of minutes, one to three
// of the fraction); the position after it, or npos.
std::size_t scan_timestamp(std::string_view s, std::size_t at) {
  std::size_t end = scan_digits(s, at, 1, 9);
  if (end == std::string_view::npos || end >= s.size() || s[end] != ':') {
    return std::string_view::npos;
  }
  end = scan_digits(s, end + 1, 1, 2);
  if (end == std::string_view::npos || end >= s.size()) {
    return std::string_view::npos;
  }
  if (s[end] == ':') {  // the first number was the hours
    end = scan_digits(s, end + 1, 2, 2);
    if (end == std::string_view::npos || end >= s.size()) {
      return std::string_view::npos;
    }
  }
  if (s[end] != ',' && s[end] != '.') {
    return std::string_view::npos;
  }
  return scan_digits(s, end + 1, 1, 3);
}

enum class Timing { none, valid, broken };

// Whether a line is a cue's timing line: "00:01:02,500 --> 00:01:04,000" (SubRip) or
// "01:02.500 --> 01:04.000 line:90%" (WebVTT, with cue settings).
Timing classify_timing(std::string_view line) {
  if (line.find("-->") == std::string_view::npos) {
    return Timing::none;
  }
  std::size_t at = scan_timestamp(line, skip_blanks(line, 0));
  if (at == std::string_view::npos) {
    return Timing::broken;
  }
  at = skip_blanks(line, at);
  if (line.substr(at, 3) != "-->") {
    return Timing::broken;
  }
  at = scan_timestamp(line, skip_blanks(line, at + 3));
  if (at == std::string_view::npos) {
    return Timing::broken;
  }
  return at == line.size() || line[at] == ' ' || line[at] == '\t' ? Timing::valid : Timing::broken;
}

bool is_blank(std::string_view line) {
  return trim_space(line).empty();
}

bool is_number(std::string_view line) {
  std::string_view trimmed = trim_space(line);
  if (trimmed.empty() || trimmed.size() > 18) {
    return false;
  }
  for (char c : trimmed) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

// A text's lines ("\r\n", "\r" and "\n" each end one), kept as the 32-bit offset where
// each starts: a file of millions of one-letter cues needs 4 bytes a line for its index
// rather than a view's 16.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {
    // Counted first: a film's millions of lines are not copied each time the vector grows.
    starts_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') +
                                             std::count(text.begin(), text.end(), '\r')) +
                    1);
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || text[i] == '\r') {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;
        }
        starts_.push_back(static_cast<std::uint32_t>(i + 1));
      }
    }
  }

  std::size_t size() const { return starts_.size(); }

  std::string_view operator[](std::size_t i) const {
    const std::size_t start = starts_[i];
    if (i + 1 == starts_.size()) {
      return text_.substr(start);
    }
    std::size_t end = starts_[i + 1] - 1;  // its line end: "\n", "\r", or "\r\n"
    if (text_[end] == '\n' && end > start && text_[end - 1] == '\r') {
      --end;
    }
    return text_.substr(start, end - start);
  }

 private:
  std::string_view text_;
  std::vector<std::uint32_t> starts_;
};

// The text's lines; "\r\n", "\r" and "\n" each end one.
std::vector<std::string_view> split_lines(std::string_view text) {
  const LineIndex index(text);
  std::vector<std::string_view> lines;
  lines.reserve(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    lines.push_back(index[i]);
  }
  return lines;
}

// Lines [from, to) as one view of the text they were split from, their line ends
// between them included; empty when there are none.
std::string_view span_of(const LineIndex& lines, std::size_t from, std::size_t to) {
  if (from >= to) {
    return {};
  }
  const char* begin = lines[from].data();
  const char* end = lines[to - 1].data() + lines[to - 1].size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string skipped_line(std::size_t line, std::string_view why, std::string_view text) {
  return strformat("line %zu: skipped: %.*s %s", line, static_cast<int>(why.size()), why.data(),
                   quote(excerpt(text, kQuoted)).c_str());
}

// WebVTT by the parsing rules browsers follow: blocks end at a blank line; a line with
// "-->" is a cue's timing when it is a block's first line, or its second after an
// identifier, and elsewhere ends the block and starts the next one; a block that is no
// cue (and no NOTE, STYLE or REGION) is skipped, as is a cue whose timing is broken.
void parse_vtt(const LineIndex& lines, SubtitleFile& file) {
  std::size_t i = 0;
  // The header: "WEBVTT" and what follows it up to a blank line or a timing.
  while (i < lines.size() && !is_blank(lines[i]) &&
         (i == 0 || lines[i].find("-->") == std::string_view::npos)) {
    ++i;
  }
  file.blocks.push_back(Block::kept(span_of(lines, 0, i)));
  while (i < lines.size()) {
    if (is_blank(lines[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t timing_at = std::string_view::npos;
    if (lines[i].find("-->") != std::string_view::npos) {
      timing_at = i;
    } else if (i + 1 < lines.size() && lines[i + 1].find("-->") != std::string_view::npos) {
      timing_at = i + 1;
    }
    if (timing_at == std::string_view::npos) {
      // No cue: kept as it is, up to a blank line or a timing.
      std::size_t end = i + 1;
      while (end < lines.size() && !is_blank(lines[end]) &&
             lines[end].find("-->") == std::string_view::npos) {
        ++end;
      }
      const std::string_view first = lines[start];
      if (!first.starts_with("NOTE") && !first.starts_with("STYLE") &&
          !first.starts_with("REGION")) {
        file.skipped.push_back(skipped_line(start + 1, "no cue timing in", first));
      }
      file.blocks.push_back(Block::kept(span_of(lines, start, end)));
      i = end;
      continue;
    }
    std::size_t end = timing_at + 1;
    while (end < lines.size() && !is_blank(lines[end]) &&
           lines[end].find("-->") == std::string_view::npos) {
      ++end;
    }
    if (classify_timing(lines[timing_at]) != Timing::valid) {
      file.skipped.push_back(skipped_line(timing_at + 1, "broken timestamp", lines[timing_at]));
      file.blocks.push_back(Block::kept(span_of(lines, start, end)));
      i = end;
      continue;
    }
    file.blocks.push_back(
        {true, Cue(timing_at > start ? lines[start] : std::string_view(), lines[timing_at],
                   span_of(lines, timing_at + 1, end), start + 1)});
    i = end;
  }
}

// SubRip as ffmpeg reads it: a timing line starts a cue (with the number on the line
// before it, if there is one), blank line before it or not; the cue's text is every line
// up to the next cue, blank lines at its ends left out (so a blank line between timing
// and text is forgiven). A timing line that starts with a digit and does not parse is a
// broken cue: skipped up to the next cue and kept as it was.
void parse_srt(const LineIndex& lines, SubtitleFile& file) {
  auto timing_of = [&](std::size_t at) {
    const Timing timing = classify_timing(lines[at]);
    if (timing == Timing::broken) {
      const std::size_t first = skip_blanks(lines[at], 0);
      return first < lines[at].size() && is_digit(lines[at][first]) ? Timing::broken : Timing::none;
    }
    return timing;
  };
  // Each cue: the line it starts on (its number, or the timing) and its timing line.
  struct Start {
    std::size_t start;
    std::size_t timing;
  };
  std::vector<Start> starts;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (timing_of(at) == Timing::none) {
      continue;
    }
    const bool numbered =
        at > 0 && is_number(lines[at - 1]) && (starts.empty() || starts.back().timing < at - 1);
    starts.push_back({numbered ? at - 1 : at, at});
  }
  auto trimmed_end = [&](std::size_t from, std::size_t to) {
    while (to > from && is_blank(lines[to - 1])) {
      --to;
    }
    return to;
  };
  const std::size_t first = starts.empty() ? lines.size() : starts.front().start;
  if (trimmed_end(0, first) > 0) {
    std::size_t at = 0;
    while (is_blank(lines[at])) {
      ++at;
    }
    file.skipped.push_back(skipped_line(at + 1, "text before the first cue", lines[at]));
    file.blocks.push_back(Block::kept(span_of(lines, at, trimmed_end(0, first))));
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const Start& s = starts[k];
    const std::size_t next = k + 1 < starts.size() ? starts[k + 1].start : lines.size();
    const std::size_t end = trimmed_end(s.timing + 1, next);
    if (timing_of(s.timing) == Timing::broken) {
      file.skipped.push_back(skipped_line(s.timing + 1, "broken timestamp", lines[s.timing]));
      file.blocks.push_back(Block::kept(span_of(lines, s.start, end)));
      continue;
    }
    std::size_t text_start = s.timing + 1;
    while (text_start < end && is_blank(lines[text_start])) {
      ++text_start;
    }
    file.blocks.push_back(
        {true, Cue(s.start < s.timing ? lines[s.start] : std::string_view(), lines[s.timing],
                   span_of(lines, text_start, end), s.start + 1)});
  }
}

// Advanced SubStation Alpha (and SSA): every line kept as it is but the Text field of
// the [Events] section's Dialogue lines, the last of the fields its Format line names
// (the text may hold commas).
void parse_ass(const LineIndex& lines, SubtitleFile& file) {
  bool events = false;
  std::size_t text_field = 9;  // Layer/Marked, Start, End, Style, Name, 3 margins, Effect
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    const std::string_view trimmed = trim_space(line);
    if (trimmed.starts_with('[')) {
      events = ascii_lower(trimmed) == "[events]";
    } else if (events && trimmed.starts_with("Format:")) {
      text_field = static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), ','));
    } else if (events && trimmed.starts_with("Dialogue:")) {
      std::size_t comma = line.find(':');
      for (std::size_t k = 0; k < text_field && comma != std::string_view::npos; ++k) {
        comma = line.find(',', comma + 1);
      }
      if (comma == std::string_view::npos) {
        file.skipped.push_back(skipped_line(at + 1, "a Dialogue line with too few fields", line));
      } else {
        file.blocks.push_back(
            {true, Cue(line.substr(0, comma + 1), {}, line.substr(comma + 1), at + 1)});
        continue;
      }
    }
    file.blocks.push_back(Block::kept(line));
  }
}

}  // namespace

Result<DecodedText> decode_text(std::string owned, const std::string& encoding) {
  const std::string_view bytes = owned;
  if (bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) {
    return DecodedText{from_utf32(bytes.substr(4), true), "UTF-32LE"};
  }
  if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) {
    return DecodedText{from_utf32(bytes.substr(4), false), "UTF-32BE"};
  }
  if (bytes.starts_with("\xFF\xFE")) {
    return DecodedText{from_utf16(bytes.substr(2), true), "UTF-16LE"};
  }
  if (bytes.starts_with("\xFE\xFF")) {
    return DecodedText{from_utf16(bytes.substr(2), false), "UTF-16BE"};
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    owned.erase(0, 3);
    if (!is_utf8(owned)) {
      // Marked as UTF-8 but not all of it is: what is not becomes U+FFFD, as browsers
      // read it, so that what is written is UTF-8 throughout.
      std::string valid;
      valid.reserve(owned.size());
      for (std::size_t at = 0; at < owned.size();) {
        std::size_t width = 0;
        append_utf8(valid, decode_utf8(owned, at, width));
        at += width;
      }
      owned = std::move(valid);
    }
    return DecodedText{std::move(owned), "UTF-8"};
  }
  const std::string named(trim_space(encoding));
  if (!named.empty()) {
    const std::string upper = ascii_upper(named);
    if (upper == "UTF-16LE" || upper == "UTF-16BE") {
      return DecodedText{from_utf16(bytes, upper == "UTF-16LE"), upper};
    }
    auto text = platform::platformConvertToUtf8(bytes, named);
    if (!text) {
      return fail(text.error());
    }
    return DecodedText{std::move(*text), upper};
  }
  // Before UTF-8: zero bytes are valid UTF-8, but no text file has them.
  if (std::string_view order = utf16_without_mark(bytes); !order.empty()) {
    return DecodedText{from_utf16(bytes, order == "LE"), "UTF-16" + std::string(order)};
  }
  if (is_utf8(bytes)) {
    return DecodedText{std::move(owned), "UTF-8"};  // the common case: no copy
  }
  std::string detected = platform::platformDetectEncoding(bytes);
  if (detected == "ISO-8859-1") {
    // As browsers read it: Windows-1252 is Latin-1 with the quotes, dashes and the euro
    // sign where Latin-1 has control characters no subtitle uses.
    detected = "WINDOWS-1252";
  }
  if (detected.empty() || detected == "ASCII" || detected == "UTF-8") {
    return fail(
        "the file is not UTF-8 and its encoding cannot be told; name it with --encoding (for "
        "example --encoding cp1252, big5 or gb18030)");
  }
  auto text = platform::platformConvertToUtf8(bytes, detected);
  if (!text) {
    return fail(Error::wrap(
        strformat("the file looks like %s text but is not; name its encoding with --encoding",
                  detected.c_str()),
        text.error()));
  }
  return DecodedText{std::move(*text), detected};
}

Result<SubtitleFile> parse_subtitles(std::string bytes, std::string_view name,
                                     const std::string& encoding) {
  auto decoded = decode_text(std::move(bytes), encoding);
  if (!decoded) {
    return fail(decoded.error());
  }
  if (decoded->text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail("the file is larger than 4 GB");  // lines are found by 32-bit offsets
  }
  SubtitleFile file;
  file.text = std::make_shared<const std::string>(std::move(decoded->text));
  const std::string& text = *file.text;
  file.encoding = decoded->encoding;
  file.crlf = text.find("\r\n") != std::string::npos;
  const LineIndex lines(text);
  // About a block a timing line, and a few more.
  std::size_t arrows = 0;
  for (std::size_t at = text.find("-->"); at != std::string::npos; at = text.find("-->", at + 3)) {
    ++arrows;
  }
  file.blocks.reserve(arrows + 16);
  const std::string lower_name = ascii_lower(name);
  if (text.starts_with("[Script Info]") || lower_name.ends_with(".ass") ||
      lower_name.ends_with(".ssa")) {
    file.format = Format::ass;
    parse_ass(lines, file);
    if (cues_of(file).empty() && !text.starts_with("[Script Info]")) {
      return fail("not an ASS/SSA file (no [Script Info] section and no Dialogue lines)");
    }
    return file;
  }
  const bool vtt =
      text.starts_with("WEBVTT") &&
      (text.size() == 6 || text[6] == ' ' || text[6] == '\t' || text[6] == '\n' || text[6] == '\r');
  file.format = vtt ? Format::vtt : Format::srt;
  if (!vtt && lower_name.ends_with(".vtt")) {
    return fail("line 1: a WebVTT file starts with \"WEBVTT\"");
  }
  if (vtt) {
    parse_vtt(lines, file);
    return file;
  }
  parse_srt(lines, file);
  if (cues_of(file).empty()) {
    return fail(
        "not a SubRip or WebVTT file (no cue timing such as \"00:00:01,000 --> "
        "00:00:02,000\")");
  }
  return file;
}

namespace {

// The names of the markup tags of each format; anything else in angle brackets is text.
bool known_tag(std::string_view name, Format format) {
  static constexpr std::array<std::string_view, 5> kBoth = {"i", "b", "u", "s", "font"};
  static constexpr std::array<std::string_view, 5> kVtt = {"c", "v", "lang", "ruby", "rt"};
  const std::string lower = ascii_lower(name);
  for (std::string_view known : kBoth) {
    if (lower == known) {
      return true;
    }
  }
  if (format == Format::vtt) {
    for (std::string_view known : kVtt) {
      if (lower == known) {
        return true;
      }
    }
  }
  return false;
}

struct Tag {
  std::size_t length = 0;  // 0: no tag here
  std::string name;        // lower case; "" for a karaoke time
  bool closing = false;
};

// The markup tag that starts at text[at] (a '<'): "<i>", "</i>", "<c.yellow>",
// "<v Bob>", "<font color=...>", "<00:00:01.000>" (WebVTT).
Tag tag_at(std::string_view text, std::size_t at, Format format) {
  constexpr std::size_t kLongestTag = 256;
  if (format == Format::ass) {
    return {};  // its markup is override blocks only
  }
  const std::size_t gt = text.find('>', at + 1);
  if (gt == std::string_view::npos || gt - at > kLongestTag) {
    return {};
  }
  std::string_view inside = text.substr(at + 1, gt - at - 1);
  if (inside.find('<') != std::string_view::npos || inside.find('\n') != std::string_view::npos) {
    return {};
  }
  Tag tag;
  tag.length = gt - at + 1;
  if (format == Format::vtt && scan_timestamp(inside, 0) == inside.size()) {
    return tag;
  }
  if (inside.starts_with('/')) {
    tag.closing = true;
    inside.remove_prefix(1);
  }
  const std::size_t name_end = inside.find_first_of(" \t.");
  tag.name = ascii_lower(inside.substr(0, name_end));
  if (!known_tag(tag.name, format)) {
    return {};
  }
  return tag;
}

// The "{\...}" override block that starts at text[at], or 0.
std::size_t override_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kLongestOverride = 512;
  if (text.substr(at, 2) != "{\\") {
    return 0;
  }
  const std::size_t close = text.find('}', at + 2);
  return close == std::string_view::npos || close - at > kLongestOverride ? 0 : close - at + 1;
}

// WebVTT's character references decoded, in one pass ("&amp;lt;" is "&lt;").
std::string decode_references(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},    {"&nbsp;", " "},
      {"&lrm;", ""},  {"&rlm;", ""}, {"&quot;", "\""}, {"&apos;", "'"},
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '&') {
      out += text[at++];
      continue;
    }
    bool decoded = false;
    for (const auto& [name, value] : kNamed) {
      if (text.substr(at, name.size()) == name) {
        out += value;
        at += name.size();
        decoded = true;
        break;
      }
    }
    if (!decoded && text.substr(at, 2) == "&#") {
      const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
      std::size_t end = at + (hex ? 3 : 2);
      char32_t c = 0;
      std::size_t digits = 0;
      for (; end < text.size() && digits < 8; ++end, ++digits) {
        const char d = text[end];
        int value = -1;
        if (is_digit(d)) {
          value = d - '0';
        } else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))) {
          value = (d | 0x20) - 'a' + 10;
        }
        if (value < 0) {
          break;
        }
        c = c * (hex ? 16 : 10) + static_cast<char32_t>(value);
      }
      if (digits > 0 && end < text.size() && text[end] == ';') {
        append_utf8(out, c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
        at = end + 1;
        decoded = true;
      }
    }
    if (!decoded) {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace

std::string plain_text(const Cue& cue, Format format) {
  std::string joined = join(cue.lines(), " ");
  if (format == Format::ass) {
    // Line breaks (\N, \n) and hard spaces (\h) are spaces to the words.
    for (std::string_view code : {"\\N", "\\n", "\\h"}) {
      for (std::size_t at = joined.find(code); at != std::string::npos;
           at = joined.find(code, at)) {
        joined.replace(at, code.size(), " ");
      }
    }
  }
  std::string words;
  words.reserve(joined.size());
  for (std::size_t at = 0; at < joined.size();) {
    if (joined[at] == '<' && format != Format::ass) {
      if (const Tag tag = tag_at(joined, at, format); tag.length > 0) {
        at += tag.length;
        continue;
      }
    } else if (joined[at] == '{') {
      if (const std::size_t length = override_at(joined, at); length > 0) {
        at += length;
        continue;
      }
    }
    words += joined[at++];
  }
  if (format == Format::vtt) {
    words = decode_references(words);
  }
  std::string out;
  bool space = false;
  for (char c : words) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    out += c;
  }
  return out;
}

Cue::Cue(std::string_view identifier, std::string_view timing, std::string_view body,
         std::size_t line_number)
    : line_number_(static_cast<std::uint32_t>(line_number)) {
  // The parts are found from the first one given; an empty one is empty wherever it was.
  base_ = !identifier.empty() ? identifier.data()
          : !timing.empty()   ? timing.data()
          : !body.empty()     ? body.data()
                              : "";
  auto offset = [&](std::string_view part) {
    return part.empty() ? 0U : static_cast<std::uint32_t>(part.data() - base_);
  };
  identifier_size_ = static_cast<std::uint32_t>(identifier.size());
  timing_at_ = offset(timing);
  timing_size_ = static_cast<std::uint32_t>(timing.size());
  body_at_ = offset(body);
  body_size_ = static_cast<std::uint32_t>(body.size());
}

std::vector<std::string_view> Cue::lines() const {
  return body_size_ == 0 ? std::vector<std::string_view>{} : split_lines(body());
}

CueTexts::CueTexts(std::initializer_list<std::string_view> texts) : places_(texts.size()) {
  std::size_t index = 0;
  for (std::string_view text : texts) {
    set(index++, text);
  }
}

CueTexts::CueTexts(const std::vector<std::string>& texts) : places_(texts.size()) {
  for (std::size_t index = 0; index < texts.size(); ++index) {
    set(index, texts[index]);
  }
}

std::string_view CueTexts::operator[](std::size_t index) const {
  const Place& place = places_[index];
  if (place.size == 0) {
    return {};
  }
  return std::string_view(chunks_[place.chunk]).substr(place.offset, place.size);
}

void CueTexts::set(std::size_t index, std::string_view text) {
  constexpr std::size_t kChunk = 1 << 20;
  // (A cue's text is far below 4 GB: a translation is at most 16 KB, a file 64 MB.)
  text = text.substr(0, std::numeric_limits<std::uint32_t>::max());
  if (text.empty()) {
    places_[index] = {};
    return;
  }
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < text.size()) {
    chunks_.emplace_back().reserve(std::max(kChunk, text.size()));
  }
  std::string& chunk = chunks_.back();
  places_[index] = {static_cast<std::uint32_t>(chunks_.size() - 1),
                    static_cast<std::uint32_t>(chunk.size()),
                    static_cast<std::uint32_t>(text.size())};
  chunk += text;
}

std::vector<const Cue*> cues_of(const SubtitleFile& file) {
  std::vector<const Cue*> cues;
  cues.reserve(static_cast<std::size_t>(std::count_if(file.blocks.begin(), file.blocks.end(),
                                                      [](const Block& b) { return b.is_cue; })));
  for (const Block& block : file.blocks) {
    if (block.is_cue) {
      cues.push_back(&block.cue);
    }
  }
  return cues;
}

namespace {

// The markup that wraps the whole cue ("<i>" ... "</i>", "<v Bob>", "{\an8}"), to wrap
// its translation the same way. A tag wraps the cue when the first place it is closed
// is the cue's end (a voice span may be left open); when one does not, only the leading
// override blocks ({\an8}: where the cue is placed) are kept.
std::pair<std::string, std::string> wrapping(const Cue& cue, Format format) {
  if (cue.body().empty()) {
    return {};
  }
  const std::string text = join(cue.lines(), "\n");
  std::string open;
  std::string positions;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = override_at(text, at); length > 0) {
      if (open.size() == positions.size()) {
        positions += text.substr(at, length);
      }
      open += text.substr(at, length);
      at += length;
      continue;
    }
    if (text[at] != '<') {
      break;
    }
    const Tag tag = tag_at(text, at, format);
    if (tag.length == 0 || tag.closing || tag.name.empty()) {
      break;
    }
    open += text.substr(at, tag.length);
    names.push_back(tag.name);
    at += tag.length;
  }
  std::string close;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    const std::string closing = "</" + *name + ">";
    if (*name == "v" && ascii_lower(text).find(closing) == std::string::npos) {
      continue;
    }
    close += closing;
  }
  if (!text.ends_with(close)) {
    return {positions, ""};
  }
  const std::string lower = ascii_lower(text);
  std::size_t offset = text.size() - close.size();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    const std::string closing = "</" + *name + ">";
    if (*name == "v" && lower.find(closing) == std::string::npos) {
      continue;
    }
    if (lower.find(closing, open.size()) != offset) {
      return {positions, ""};
    }
    offset += closing.size();
  }
  return {open, close};
}

// The dash a speaker's line starts with ("-", "–" or "—"), with the spaces after it; 0
// when it starts with none.
std::size_t dash_length(std::string_view text) {
  std::size_t length = 0;
  for (std::string_view dash : {"-", "\u2013", "\u2014"}) {
    if (text.starts_with(dash)) {
      length = dash.size();
      break;
    }
  }
  if (length == 0 || text.substr(length).starts_with("-")) {
    return 0;  // no dash, or "--" (a stammer or a pause, not a speaker)
  }
  return skip_blanks(text, length);
}

// Where the markup that leads a line (tags that open, override blocks) ends.
std::size_t leading_markup_end(std::string_view line, Format format) {
  std::size_t at = 0;
  while (at < line.size()) {
    if (const std::size_t length = override_at(line, at); length > 0) {
      at += length;
      continue;
    }
    if (line[at] == '<') {
      if (const Tag tag = tag_at(line, at, format); tag.length > 0 && !tag.closing) {
        at += tag.length;
        continue;
      }
    }
    break;
  }
  return at;
}

// A cue of one line, for the rules that take cues; it points into `text`, which must
// outlive it.
Cue cue_of(std::string_view text) {
  return Cue({}, {}, text, 0);
}

// One line as a piece: the markup that wraps it around its translation, and a speaker's
// dash, when `dashed`, in front of that (after markup that leads the line).
Piece line_piece(const std::string& line, Format format, bool dashed) {
  const std::size_t markup_end = leading_markup_end(line, format);
  std::string dash;
  std::string bare = line;
  if (dashed) {
    const std::size_t length = dash_length(std::string_view(line).substr(markup_end));
    dash = line.substr(markup_end, length);
    bare = line.substr(0, markup_end) + line.substr(markup_end + length);
  }
  auto [open, close] = wrapping(cue_of(bare), format);
  Piece piece;
  piece.open = open + dash;
  piece.close = close;
  piece.text = plain_text(
      cue_of(std::string_view(bare).substr(open.size(), bare.size() - open.size() - close.size())),
      format);
  return piece;
}

}  // namespace

std::vector<Piece> cue_pieces(const Cue& cue, Format format) {
  auto [open, close] = wrapping(cue, format);
  std::vector<Piece> whole{{plain_text(cue, format), open, close, ""}};
  if (format == Format::ass) {
    return whole;
  }
  std::vector<std::string> lines;
  for (std::string_view line : cue.lines()) {
    if (!is_blank(line)) {
      lines.emplace_back(line);
    }
  }
  if (lines.size() >= 2) {
    const bool dashed = std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return dash_length(std::string_view(line).substr(leading_markup_end(line, format))) > 0;
    });
    const bool own_markup =
        close.empty() && std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
          return !wrapping(cue_of(line), format).second.empty();
        });
    if (dashed || own_markup) {
      // Markup around the whole cue stays around the whole translation.
      lines.front().erase(0, open.size());
      lines.back().erase(lines.back().size() - std::min(close.size(), lines.back().size()));
      std::vector<Piece> pieces;
      for (const std::string& line : lines) {
        pieces.push_back(line_piece(line, format, dashed));
        pieces.back().after = "\n";
      }
      pieces.front().open = open + pieces.front().open;
      pieces.back().close += close;
      pieces.back().after = "";
      return pieces;
    }
  }
  // A leading label: a tag that opens the cue and closes before its end, words after it.
  if (close.empty() && !lines.empty()) {
    const std::string& first = lines.front();
    const Tag tag = first.starts_with('<') ? tag_at(first, 0, format) : Tag{};
    if (tag.length > 0 && !tag.closing &&
        (tag.name == "b" || tag.name == "i" || tag.name == "u" || tag.name == "font")) {
      const std::string closing = "</" + tag.name + ">";
      const std::size_t end = ascii_lower(first).find(closing, tag.length);
      if (end != std::string::npos) {
        std::vector<std::string> rest_lines = lines;
        rest_lines.front() = first.substr(end + closing.size());
        const std::string rest_text = join(rest_lines, "\n");
        const Cue rest = cue_of(rest_text);
        Piece label{plain_text(cue_of(std::string_view(first).substr(tag.length, end - tag.length)),
                               format),
                    first.substr(0, tag.length), first.substr(end, closing.size()), " "};
        Piece words{plain_text(rest, format), "", "", ""};
        if (!label.text.empty() && !words.text.empty()) {
          return {label, words};
        }
      }
    }
  }
  return whole;
}

namespace {

// A translation on one line wider than a subtitle line, broken into two lines of about
// equal width. 16 full-width characters (32 columns) a line is the width Traditional
// Chinese subtitle style guides keep to (Netflix's, for one), so a longer line is two;
// the break goes after the punctuation or space nearest the middle, else between two
// wide characters, never inside a Latin word.
std::string break_long_line(const std::string& text) {
  constexpr std::size_t kLineColumns = 32;
  if (text.find('\n') != std::string::npos || display_width(text) <= kLineColumns) {
    return text;
  }
  const std::size_t half = display_width(text) / 2;
  std::size_t best = std::string::npos;
  std::size_t best_distance = std::string::npos;
  bool best_is_punctuation = false;
  std::size_t columns = 0;
  char32_t previous = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t width = 0;
    const char32_t c = decode_utf8(text, at, width);
    std::string one = text.substr(at, width);
    // A break may come before `c`: after punctuation or a space, or between wide ones.
    const bool after_punctuation = previous == U'\uFF0C' || previous == U'\u3002' ||
                                   previous == U'\uFF01' || previous == U'\uFF1F' ||
                                   previous == U'\uFF1B' || previous == U'\uFF1A' ||
                                   previous == U'\u3001' || previous == U' ';
    const bool between_wide = previous >= 0x2E80 && c >= 0x2E80 && c != U'\uFF0C' &&
                              c != U'\u3002' && c != U'\uFF01' && c != U'\uFF1F' && c != U'\u3001';
    if (at > 0 && (after_punctuation || between_wide)) {
      const std::size_t distance = columns > half ? columns - half : half - columns;
      // Punctuation wins over a bare break unless it is much further from the middle.
      const bool better = best == std::string::npos ||
                          (after_punctuation && !best_is_punctuation && distance <= half / 2) ||
                          (after_punctuation == best_is_punctuation && distance < best_distance);
      if (better) {
        best = at;
        best_distance = distance;
        best_is_punctuation = after_punctuation;
      }
    }
    columns += display_width(one);
    previous = c;
    at += width;
  }
  if (best == std::string::npos) {
    return text;
  }
  std::string head(trim_space(std::string_view(text).substr(0, best)));
  std::string tail(trim_space(std::string_view(text).substr(best)));
  return tail.empty() ? head : head + "\n" + tail;
}

// Translated text is written as cue text: no line may be blank (it would end the cue),
// "-->" would read as a timing, and in WebVTT "&", "<" and ">" are written as
// references.
std::string cue_safe(std::string_view text, Format format) {
  std::string out = join_nonblank_lines(split(text, "\n"));
  if (format == Format::ass) {
    // One field of one line: its breaks are written \N.
    std::string field;
    for (char c : out) {
      field += c == '\n' ? std::string("\\N") : std::string(1, c);
    }
    return field;
  }
  for (std::size_t at = out.find("-->"); at != std::string::npos; at = out.find("-->", at)) {
    out.replace(at, 3, "->");
  }
  if (format != Format::vtt) {
    return out;
  }
  std::string escaped;
  escaped.reserve(out.size());
  for (char c : out) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A cue's translation as written: a piece's translation on each line when the cue is
// several pieces (each with its markup), else the whole translation in the cue's
// wrapping markup, broken into two lines when it is long.
std::string compose(const Cue& cue, Format format, const std::string& translation) {
  const std::vector<Piece> pieces = cue_pieces(cue, format);
  const std::vector<std::string_view> lines = split(translation, "\n");
  if (pieces.size() > 1 && lines.size() == pieces.size()) {
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      out += pieces[k].open + cue_safe(lines[k], format) + pieces[k].close + pieces[k].after;
    }
    return out;
  }
  auto [open, close] = wrapping(cue, format);
  return open + cue_safe(break_long_line(translation), format) + close;
}

}  // namespace

namespace {

// `text`'s lines, each line end written as `nl` (none after the last).
void append_lines(std::string& out, std::string_view text, std::string_view nl) {
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (!first) {
      out += nl;
    }
    first = false;
    out += line;
  }
}

}  // namespace

// One function on purpose: one pass over the blocks in file order, each format writing
// its cue in place, so that the output streams and is never whole in memory.
Result<void> write_subtitles_to(const SubtitleFile& file, const CueTexts& translations,
                                bool bilingual,
                                const std::function<Result<void>(std::string_view)>& sink) {
  const std::string nl = file.crlf ? "\r\n" : "\n";
  std::string out;
  std::size_t index = 0;
  // What is written so far goes to the sink in pieces of about this size.
  constexpr std::size_t kPiece = 64 * 1024;
  auto flush = [&](bool always) -> Result<void> {
    if (out.empty() || (!always && out.size() < kPiece)) {
      return {};
    }
    auto taken = sink(out);
    out.clear();
    return taken;
  };
  if (file.format == Format::ass) {
    // Line for line as it was read; a translated event's Text field is the translation,
    // after the override blocks that lead it (and after the English and a \N when
    // bilingual).
    for (std::size_t k = 0; k < file.blocks.size(); ++k) {
      const Block& block = file.blocks[k];
      if (k > 0) {
        out += nl;
      }
      if (!block.is_cue) {
        append_lines(out, block.text(), nl);
        continue;
      }
      const std::string_view text = block.cue.body();
      const std::string translation =
          index < translations.size()
              ? cue_safe(break_long_line(join_nonblank_lines(split(translations[index], "\n"))),
                         file.format)
              : "";
      ++index;
      out += block.cue.identifier();
      if (translation.empty()) {
        out += text;
      } else if (bilingual) {
        out += text;
        out += "\\N" + wrapping(block.cue, file.format).first + translation;
      } else {
        out += wrapping(block.cue, file.format).first + translation;
      }
      if (auto flushed = flush(false); !flushed) {
        return flushed;
      }
    }
    return flush(true);
  }
  bool first = true;
  for (const Block& block : file.blocks) {
    if (!first) {
      out += nl;
    }
    first = false;
    if (!block.is_cue) {
      append_lines(out, block.text(), nl);
      out += nl;
      continue;
    }
    const Cue& cue = block.cue;
    if (!cue.identifier().empty()) {
      out += cue.identifier();
      out += nl;
    }
    out += cue.timing();
    out += nl;
    const std::string translation = index < translations.size()
                                        ? join_nonblank_lines(split(translations[index], "\n"))
                                        : std::string();
    ++index;
    if (bilingual || translation.empty()) {
      for (std::string_view line : cue.lines()) {
        out += line;
        out += nl;
      }
    }
    if (!translation.empty()) {
      const std::string composed = compose(cue, file.format, translation);
      for (std::string_view line : split(composed, "\n")) {
        out += line;
        out += nl;
      }
    }
    if (auto flushed = flush(false); !flushed) {
      return flushed;
    }
  }
  return flush(true);
}

std::string write_subtitles(const SubtitleFile& file, const CueTexts& translations,
                            bool bilingual) {
  std::string out;
  (void)write_subtitles_to(file, translations, bilingual, [&out](std::string_view piece) {
    out += piece;
    return Result<void>();
  });
  return out;
}

}  // namespace kestrova::subtitles
