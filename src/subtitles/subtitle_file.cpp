#include "subtitles/subtitle_file.hpp"

#include <regex>

#include "util/text.hpp"

namespace kestrova::subtitles {
namespace {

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

// A timing line: "00:01:02,500 --> 00:01:04,000" (SubRip) or "01:02.500 --> ..." with
// optional hours and cue settings (WebVTT).
const std::regex& timing_pattern() {
  static const std::regex pattern(
      R"(^\s*(\d+:)?\d{1,2}:\d{2}[,.]\d{1,3}\s*-->\s*(\d+:)?\d{1,2}:\d{2}[,.]\d{1,3}(\s.*)?$)");
  return pattern;
}

bool looks_like_timing(std::string_view line) {
  return line.find("-->") != std::string_view::npos;
}

}  // namespace

Result<SubtitleFile> ParseSubtitles(std::string_view bytes, std::string_view name) {
  std::string text;
  if (bytes.starts_with("\xFF\xFE")) {
    text = from_utf16(bytes.substr(2), true);
  } else if (bytes.starts_with("\xFE\xFF")) {
    text = from_utf16(bytes.substr(2), false);
  } else {
    text = std::string(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
  }
  SubtitleFile file;
  file.crlf = text.find("\r\n") != std::string::npos;
  std::vector<std::string> lines;
  for (std::string_view line : split(text, "\n")) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
  }
  const bool vtt = text.starts_with("WEBVTT");
  file.format = vtt ? Format::vtt : Format::srt;
  if (!vtt && ascii_lower(name).ends_with(".vtt")) {
    return fail("line 1: a WebVTT file starts with \"WEBVTT\"");
  }

  std::size_t i = 0;
  bool any_cue = false;
  while (i < lines.size()) {
    if (trim_space(lines[i]).empty()) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::vector<std::string> block;
    while (i < lines.size() && !trim_space(lines[i]).empty()) {
      block.push_back(lines[i++]);
    }
    // Where the timing line is: first or second line of a cue block.
    std::size_t timing_at = block.size();
    for (std::size_t k = 0; k < block.size() && k < 2; ++k) {
      if (looks_like_timing(block[k])) {
        timing_at = k;
        break;
      }
    }
    if (timing_at == block.size()) {
      // Not a cue: the WebVTT header, or a NOTE, STYLE or REGION block.
      const bool header = vtt && start == 0;
      const std::string_view first = block.front();
      if (vtt && (header || first.starts_with("NOTE") || first.starts_with("STYLE") ||
                  first.starts_with("REGION"))) {
        file.blocks.push_back({false, {}, join(block, "\n")});
        continue;
      }
      if (!any_cue) {
        return fail(
            strformat("line %zu: not a SubRip or WebVTT file (no cue timing such as "
                      "\"00:00:01,000 --> 00:00:02,000\")",
                      start + 1));
      }
      return fail(strformat("line %zu: a block without a cue timing: %s", start + 1,
                            quote(block.front()).c_str()));
    }
    if (!std::regex_match(block[timing_at], timing_pattern())) {
      return fail(strformat("line %zu: broken timestamp %s", start + timing_at + 1,
                            quote(block[timing_at]).c_str()));
    }
    Cue cue;
    cue.identifier = timing_at == 1 ? block[0] : "";
    cue.timing = block[timing_at];
    cue.lines.assign(block.begin() + static_cast<std::ptrdiff_t>(timing_at) + 1, block.end());
    cue.line_number = start + 1;
    file.blocks.push_back({true, std::move(cue), ""});
    any_cue = true;
  }
  if (!any_cue && !vtt) {
    return fail("line 1: not a SubRip or WebVTT file (no cues)");
  }
  return file;
}

std::string PlainText(const Cue& cue) {
  static const std::regex tags(R"(<[^>]*>|\{\\[^}]*\})");
  std::string joined = join(cue.lines, " ");
  std::string plain = std::regex_replace(joined, tags, "");
  std::string out;
  bool space = false;
  for (char c : plain) {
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
  for (auto [entity, text] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"},
                              {"&lt;", "<"},
                              {"&gt;", ">"},
                              {"&nbsp;", " "}}) {
    for (std::size_t at = out.find(entity); at != std::string::npos; at = out.find(entity, at)) {
      out.replace(at, entity.size(), text);
      at += text.size();
    }
  }
  return out;
}

std::vector<const Cue*> Cues(const SubtitleFile& file) {
  std::vector<const Cue*> cues;
  for (const Block& block : file.blocks) {
    if (block.is_cue) {
      cues.push_back(&block.cue);
    }
  }
  return cues;
}

namespace {

// The markup that wraps the whole cue ("<i>" ... "</i>", "{\an8}"), to wrap its
// translation the same way.
std::pair<std::string, std::string> wrapping(const Cue& cue) {
  if (cue.lines.empty()) {
    return {};
  }
  static const std::regex opening(R"(^((\{\\[^}]*\})|(<(i|b|u)>))+)");
  std::smatch match;
  const std::string& first = cue.lines.front();
  if (!std::regex_search(first, match, opening)) {
    return {};
  }
  const std::string open = match.str();
  std::string close;
  static const std::regex tag(R"(<(i|b|u)>)");
  for (std::sregex_iterator it(open.begin(), open.end(), tag), end; it != end; ++it) {
    close = "</" + (*it)[1].str() + ">" + close;
  }
  if (!close.empty() && !cue.lines.back().ends_with(close)) {
    // Tags closed before the end: only the position overrides ({\an8}) still apply to
    // the whole cue.
    static const std::regex positions(R"(^(\{\\[^}]*\})+)");
    std::smatch kept;
    if (std::regex_search(first, kept, positions)) {
      return {kept.str(), ""};
    }
    return {};
  }
  return {open, close};
}

// Translated text is written as cue text: no line may be blank (it would end the cue),
// and "-->" would read as a timing.
std::string cue_safe(std::string_view text) {
  std::string out = join_nonblank_lines(split(text, "\n"));
  for (std::size_t at = out.find("-->"); at != std::string::npos; at = out.find("-->", at)) {
    out.replace(at, 3, "->");
  }
  return out;
}

}  // namespace

std::string WriteSubtitles(const SubtitleFile& file, const std::vector<std::string>& translations,
                           bool bilingual) {
  const std::string nl = file.crlf ? "\r\n" : "\n";
  std::string out;
  std::size_t index = 0;
  bool first = true;
  for (const Block& block : file.blocks) {
    if (!first) {
      out += nl;
    }
    first = false;
    if (!block.is_cue) {
      for (std::string_view line : split(block.text, "\n")) {
        out += line;
        out += nl;
      }
      continue;
    }
    const Cue& cue = block.cue;
    if (!cue.identifier.empty()) {
      out += cue.identifier + nl;
    }
    out += cue.timing + nl;
    const std::string translation =
        index < translations.size() ? cue_safe(translations[index]) : std::string();
    ++index;
    if (bilingual || translation.empty()) {
      for (const std::string& line : cue.lines) {
        out += line + nl;
      }
    }
    if (!translation.empty()) {
      auto [open, close] = wrapping(cue);
      std::string wrapped = open + translation + close;
      for (std::string_view line : split(wrapped, "\n")) {
        out += line;
        out += nl;
      }
    }
  }
  return out;
}

}  // namespace kestrova::subtitles
