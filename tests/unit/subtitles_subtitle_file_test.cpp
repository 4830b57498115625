// Subtitle files: reading the shapes people have, writing them back with translations,
// and `kestrova translate` end to end.
#include "subtitles/subtitle_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "llama_server_fixture.hpp"
#include "scripted_server.hpp"
#include "subtitles/translate_file.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::subtitles {
namespace {

std::vector<std::string> texts_of(const CueTexts& texts) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.emplace_back(texts[i]);
  }
  return out;
}

namespace fs = std::filesystem;

std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Read and written back without translations, a file comes out as it went in (in
// UTF-8, without a byte-order mark, one blank line between blocks, a final line end).
TEST(SubtitleFile, RoundTripsOfRealWorldShapes) {
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello there.</i>\n\n"
      "3\n00:00:02,000 --> 00:00:04,000\nWhere are you\ngoing?\n\n"
      "2\n00:00:05,000 --> 00:00:06,000\n";
  const std::string crlf = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi.\r\n";
  const std::string vtt =
      "WEBVTT - a title\n\nSTYLE\n::cue { color: yellow }\n\nNOTE made by hand\n\n"
      "intro\n00:01.000 --> 00:02.000 line:0 position:20% align:start\n<v Anna>Hello.</v>\n\n"
      "01:00:03.000 --> 01:00:04.500\n{\\an8}Up here.\n";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    std::size_t cues;
  };
  const Case cases[] = {
      {"SubRip, numbers out of order, multi-line and empty cues, overlap", srt, srt, 3},
      {"byte-order mark", "\xEF\xBB\xBF" + srt, srt, 3},
      {"no final line end", srt.substr(0, srt.size() - 1), srt, 3},
      {"blank lines at the end", srt + "\n\n", srt, 3},
      {"CRLF kept", crlf, crlf, 1},
      {"UTF-16 little-endian", utf16("1\n00:00:01,000 --> 00:00:02,000\nHi.\n", true),
       "1\n00:00:01,000 --> 00:00:02,000\nHi.\n", 1},
      {"UTF-16 big-endian", utf16("1\n00:00:01,000 --> 00:00:02,000\nHi.\n", false),
       "1\n00:00:01,000 --> 00:00:02,000\nHi.\n", 1},
      {"WebVTT header, style, note, identifier, settings, hours", vtt, vtt, 2},
      {"CRLF kept inside blocks that are not cues",
       "WEBVTT\r\nKind: captions\r\n\r\nNOTE two\r\nlines\r\n\r\n00:01.000 --> "
       "00:02.000\r\nHi.\r\n",
       "WEBVTT\r\nKind: captions\r\n\r\nNOTE two\r\nlines\r\n\r\n00:01.000 --> "
       "00:02.000\r\nHi.\r\n",
       1},
  };
  for (const Case& c : cases) {
    auto file = parse_subtitles(c.input, "x.srt");
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    EXPECT_EQ(cues_of(*file).size(), c.cues) << c.name;
    EXPECT_EQ(write_subtitles(*file, {}, false), c.output) << c.name;
  }
}

// Translations are kept in shared buffers: each reads back as it was set, whatever the
// order, a text set again or emptied, and one larger than a buffer.
TEST(SubtitleFile, CueTextsReadBackAsSet) {
  CueTexts texts(5);
  const std::string large(3 << 20, 'x');
  texts.set(3, "三");
  texts.set(0, "一");
  texts.set(1, large);
  texts.set(4, "四");
  texts.set(0, "壹");
  texts.set(3, "");
  EXPECT_EQ(texts_of(texts), (std::vector<std::string>{"壹", large, "", "", "四"}));
  EXPECT_EQ(texts_of(CueTexts{"a", "", "b"}), (std::vector<std::string>{"a", "", "b"}));
}

TEST(SubtitleFile, TranslationsKeepTimingsNumbersAndMarkup) {
  const std::string input =
      "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello\nthere.</i>\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\n{\\an8}<b>Up</b> here.\n\n"
      "3\n00:00:05,000 --> 00:00:06,000\n♪\n";
  auto file = parse_subtitles(input, "x.srt");
  ASSERT_TRUE(file);
  std::vector<const Cue*> cues = cues_of(*file);
  EXPECT_EQ(plain_text(*cues[0], Format::srt), "Hello there.");
  EXPECT_EQ(plain_text(*cues[1], Format::srt), "Up here.");
  const std::vector<std::string> translations{"你好。", "在上面。\n\n--> 這裡", ""};
  EXPECT_EQ(write_subtitles(*file, translations, false),
            "1\n00:00:01,000 --> 00:00:02,500\n<i>你好。</i>\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\n{\\an8}在上面。\n-> 這裡\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\n♪\n");
  EXPECT_EQ(write_subtitles(*file, translations, true),
            "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello\nthere.</i>\n<i>你好。</i>\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\n{\\an8}<b>Up</b> here.\n{\\an8}在上面。\n-> 這裡\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\n♪\n");
}

// Files with the defects players forgive are read as players read them: the cues a
// player shows are found, what it skips is said with its line and kept as it was.
TEST(SubtitleFile, DefectsArePassedOverAsPlayersDo) {
  struct Case {
    const char* what;
    std::string input;
    const char* name;
    std::vector<std::string> texts;  // the cues' plain texts
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"a SubRip cue right after another, no blank line",
       "1\n00:00:01,000 --> 00:00:02,000\nHello there.\n2\n00:00:03,000 --> 00:00:04,000\n"
       "General Kenobi.\n",
       "a.srt",
       {"Hello there.", "General Kenobi."},
       {}},
      {"a blank line between timing and text",
       "1\n00:00:01,000 --> 00:00:02,000\n\nHello.\n\n2\n00:00:03,000 --> 00:00:04,000\nBye.\n",
       "a.srt",
       {"Hello.", "Bye."},
       {}},
      {"one broken timestamp among good cues",
       "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n2\n00:00:0x,000 --> 00:00:04,000\nHo\n\n"
       "3\n00:00:05,000 --> 00:00:06,000\nHa\n",
       "a.srt",
       {"Hi", "Ha"},
       {"line 6: skipped: broken timestamp \"00:00:0x,000 --> 00:00:04,000\""}},
      {"lone CR line ends",
       "1\r00:00:01,000 --> 00:00:02,000\rOne\r\r2\r00:00:03,000 --> "
       "00:00:04,000\rTwo\r",
       "a.srt",
       {"One", "Two"},
       {}},
      {"words before the first cue",
       "Subtitles by someone\n\n1\n00:00:01,000 --> 00:00:02,000\nHi\n",
       "a.srt",
       {"Hi"},
       {"line 1: skipped: text before the first cue \"Subtitles by someone\""}},
      {"WebVTT: a cue right after another (the next timing starts a cue)",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nOne\n00:03.000 --> 00:04.000\nTwo\n",
       "a.vtt",
       {"One", "Two"},
       {}},
      {"WebVTT: a Region: header line, a STYLE block with a blank line inside",
       "WEBVTT\nRegion: id=fred width=40%\n\nSTYLE\n::cue { color: red }\n\n::cue(b) { }\n\n"
       "00:01.000 --> 00:02.000\nOne\n",
       "a.vtt",
       {"One"},
       {"line 7: skipped: no cue timing in \"::cue(b) { }\""}},
      {"WebVTT: a broken timestamp",
       "WEBVTT\n\n00:01.000 --> 00:0x.000\nOne\n\n"
       "00:03.000 --> 00:04.000\nTwo\n",
       "a.vtt",
       {"Two"},
       {"line 3: skipped: broken timestamp \"00:01.000 --> 00:0x.000\""}},
      {"markup, and angle brackets that are no tag",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n<v Bob><c.yellow>not \"late\" <at all>.</c> &lt;3 "
       "&amp;lt; <00:00:01.500>x\n",
       "a.vtt",
       {"not \"late\" <at all>. <3 &lt; x"},
       {}},
      {"a 50,000-letter line",
       "1\n00:00:01,000 --> 00:00:02,000\n<" + std::string(50000, 'a') + "\n",
       "a.srt",
       {"<" + std::string(50000, 'a')},
       {}},
      {"a timing line with 50,000 characters of settings",
       "WEBVTT\n\n00:01.000 --> 00:02.000 " + std::string(50000, 'x') + "\nOne\n",
       "a.vtt",
       {"One"},
       {}},
  };
  for (const Case& c : cases) {
    auto file = parse_subtitles(c.input, c.name);
    ASSERT_TRUE(file) << c.what << ": " << file.error().message();
    std::vector<std::string> texts;
    for (const Cue* cue : cues_of(*file)) {
      texts.push_back(plain_text(*cue, file->format));
    }
    EXPECT_EQ(texts, c.texts) << c.what;
    EXPECT_EQ(file->skipped, c.skipped) << c.what;
    // What was skipped is still in the file written back, and reading that back finds
    // the same cues.
    const std::string out = write_subtitles(*file, {}, false);
    for (const std::string& line :
         {std::string("00:00:0x,000"), std::string("::cue(b)"), std::string("Subtitles by")}) {
      if (c.input.find(line) != std::string::npos) {
        EXPECT_NE(out.find(line), std::string::npos) << c.what;
      }
    }
    auto again = parse_subtitles(out, c.name);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(cues_of(*again).size(), c.texts.size()) << c.what;
  }
}

TEST(SubtitleFile, FilesWithoutCuesAreRefused) {
  struct Case {
    std::string input;
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"hello\nworld\n", "a.srt",
       "not a SubRip or WebVTT file (no cue timing such as \"00:00:01,000 --> 00:00:02,000\")"},
      {"", "a.srt",
       "not a SubRip or WebVTT file (no cue timing such as \"00:00:01,000 --> 00:00:02,000\")"},
      {"1\n00:00:01,000 --> 00:00:02,000\nHi\n", "a.vtt",
       "line 1: a WebVTT file starts with \"WEBVTT\""},
  };
  for (const Case& c : cases) {
    auto file = parse_subtitles(c.input, c.name);
    ASSERT_FALSE(file) << c.input;
    EXPECT_EQ(file.error().message(), c.error);
  }
}

// Translations written into WebVTT are escaped; the model saw the references decoded.
// A tag wraps the translation only when it wraps the whole cue.
TEST(SubtitleFile, WebVttIsWrittenEscapedAndMarkupWrapsOnlyWhatItWrapped) {
  const std::string input =
      "WEBVTT\n\n00:01.000 --> 00:02.000\nthere are other &lt; worlds\n\n"
      "00:03.000 --> 00:04.000\n<i>a</i> b <i>c</i>\n\n"
      "00:05.000 --> 00:06.000\n<v Bob>Hello.\n\n"
      "00:07.000 --> 00:08.000\n<i>Whole\nline.</i>\n";
  auto file = parse_subtitles(input, "x.vtt");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(cues_of(*file).size(), 4u);
  EXPECT_EQ(plain_text(*cues_of(*file)[0], Format::vtt), "there are other < worlds");
  EXPECT_EQ(
      write_subtitles(*file, {"還有其他 < 世界 <3 & 更多", "甲 乙 丙", "你好。", "整行。"}, false),
      "WEBVTT\n\n00:01.000 --> 00:02.000\n還有其他 &lt; 世界 &lt;3 &amp; 更多\n\n"
      "00:03.000 --> 00:04.000\n甲 乙 丙\n\n"
      "00:05.000 --> 00:06.000\n<v Bob>你好。\n\n"
      "00:07.000 --> 00:08.000\n<i>整行。</i>\n");
}

// Speakers' dashes, lines in markup of their own and leading labels are translated
// piece by piece and keep their markup; a long translation is two lines.
TEST(SubtitleFile, PiecesKeepDashesLinesAndLabels) {
  struct Case {
    const char* what;
    std::string text;                 // the cue's lines
    std::vector<std::string> pieces;  // what is translated, piece by piece
    std::string translation;          // what the model said, a line per piece
    std::string written;              // the cue's text as written
  };
  const Case cases[] = {
      {"speakers' dashes",
       "- At two in the morning?\n- Yes.",
       {"At two in the morning?", "Yes."},
       "凌晨兩點？\n對。",
       "- 凌晨兩點？\n- 對。"},
      {"dashes inside italics",
       "<i>-Run!\n-Where?</i>",
       {"Run!", "Where?"},
       "快跑！\n去哪？",
       "<i>-快跑！\n-去哪？</i>"},
      {"a line in markup of its own",
       "<i>(on radio)</i>\nCome in.",
       {"(on radio)", "Come in."},
       "（無線電）\n請回答。",
       "<i>（無線電）</i>\n請回答。"},
      {"a leading label",
       "<b>DETECTIVE:</b> Sit down.",
       {"DETECTIVE:", "Sit down."},
       "探長：\n坐下。",
       "<b>探長：</b> 坐下。"},
      {"a stammer is no speaker",
       "--I mean,\nno.",
       {"--I mean, no."},
       "我是說，不。",
       "我是說，不。"},
      {"a long line is two",
       "It is a truth universally acknowledged.",
       {"It is a truth universally acknowledged."},
       "凡是有錢的單身漢，總想娶位太太，這已經成了一條舉世公認的真理。",
       "凡是有錢的單身漢，總想娶位太太，\n這已經成了一條舉世公認的真理。"},
  };
  for (const Case& c : cases) {
    const std::string input = "1\n00:00:01,000 --> 00:00:02,000\n" + c.text + "\n";
    auto file = parse_subtitles(input, "x.srt");
    ASSERT_TRUE(file) << c.what;
    std::vector<std::string> texts;
    for (const Piece& piece : cue_pieces(*cues_of(*file)[0], Format::srt)) {
      texts.push_back(piece.text);
    }
    EXPECT_EQ(texts, c.pieces) << c.what;
    EXPECT_EQ(write_subtitles(*file, {c.translation}, false),
              "1\n00:00:01,000 --> 00:00:02,000\n" + c.written + "\n")
        << c.what;
  }
}

// Answers every line with "T:" and the line, and records what it was sent.
class RecordingTranslator : public runtime::Translator {
 public:
  runtime::HealthRecord Health(const Context&) override { return {}; }
  Result<runtime::TranslateResult> Translate(const Context&,
                                             const runtime::TranslateRequest& request) override {
    std::lock_guard lock(mu);
    sent.push_back(join(request.ContextLines, " | ") + " => " + request.CurrentText);
    runtime::TranslateResult result;
    result.Translation = "T:" + request.CurrentText;
    return result;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// A file's cues go out piece by piece, each with the lines before it (the other
// speakers' first), and come back together as one cue each.
TEST(SubtitleFile, EachSpeakerIsTranslatedWithTheLinesBeforeIt) {
  auto file = parse_subtitles(
      "1\n00:00:01,000 --> 00:00:02,000\nWhere were you?\n\n"
      "2\n00:00:02,000 --> 00:00:03,000\n<i></i>\n\n"
      "3\n00:00:03,000 --> 00:00:04,000\n- At two in the morning?\n- Yes.\n",
      "x.srt");
  ASSERT_TRUE(file);
  RecordingTranslator translator;
  auto translated =
      translate_cues(Context::background(), translator, *file, {.jobs = 1, .context_lines = 1});
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(translator.sent, (std::vector<std::string>{" => Where were you?",
                                                       "Where were you? => At two in the morning?",
                                                       "At two in the morning? => Yes."}));
  // A cue without words is sent nowhere and kept as it is.
  EXPECT_EQ(
      texts_of(translated->lines),
      (std::vector<std::string>{"T:Where were you?", "", "T:At two in the morning?\nT:Yes."}));
  EXPECT_EQ(write_subtitles(*file, translated->lines, false),
            "1\n00:00:01,000 --> 00:00:02,000\nT:Where were you?\n\n"
            "2\n00:00:02,000 --> 00:00:03,000\n<i></i>\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\n- T:At two in the morning?\n- T:Yes.\n");
}

// A cue that cannot be translated by itself (longer than a line may be, or refused by
// the translator as too large) is left as it was and told; the rest of the file is
// translated.
TEST(SubtitleFile, ACueThatCannotBeTranslatedIsLeftAndTheRestGoesOn) {
  class Refusing : public RecordingTranslator {
   public:
    Result<runtime::TranslateResult> Translate(const Context& ctx,
                                               const runtime::TranslateRequest& request) override {
      if (request.CurrentText == "Refused.") {
        return fail(Error::with_cause("the line and its context do not fit the model's context",
                                      runtime::err_text_too_large()));
      }
      return RecordingTranslator::Translate(ctx, request);
    }
  };
  const std::string longest(5000, 'x');
  auto file = parse_subtitles(
      "1\n00:00:01,000 --> 00:00:02,000\nOne.\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\n" +
          longest +
          "\n\n"
          "3\n00:00:05,000 --> 00:00:06,000\nRefused.\n\n"
          "4\n00:00:07,000 --> 00:00:08,000\nFour.\n",
      "x.srt");
  ASSERT_TRUE(file);
  Refusing translator;
  std::vector<std::string> told;
  auto translated =
      translate_cues(Context::background(), translator, *file,
                     {.jobs = 1,
                      .context_lines = 0,
                      .left_as_it_was = [&](std::size_t line, const std::string& why) {
                        told.push_back(std::to_string(line) + ": " + why);
                      }});
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(texts_of(translated->lines), (std::vector<std::string>{"T:One.", "", "", "T:Four."}));
  EXPECT_EQ(translated->left, 2u);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "5: left as it was: the line is longer than 4096 bytes",
                      "9: left as it was: the line and its context do not fit the model's "
                      "context"}));
}

// ASS/SSA: only the Dialogue events' text changes; override blocks that lead an event
// stay in front of its translation, \N breaks are lines to the model and to the writer,
// and everything else is written back byte for byte.
TEST(SubtitleFile, AssEventsAreTranslatedAndEverythingElseKept) {
  const std::string input =
      "\xEF\xBB\xBF[Script Info]\r\nTitle: Test\r\nScriptType: v4.00+\r\n\r\n"
      "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize\r\nStyle: Default,Arial,20\r\n\r\n"
      "[Events]\r\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
      "Comment: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,not translated\r\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Bob,0,0,0,,{\\an8\\i1}Wait, what?\\NNo way.\r\n"
      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Hello, {\\b1}world{\\b0}.\r\n"
      "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,\r\n";
  auto file = parse_subtitles(input, "x.ass");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->format, Format::ass);
  std::vector<std::string> texts;
  for (const Cue* cue : cues_of(*file)) {
    texts.push_back(plain_text(*cue, file->format));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Wait, what? No way.", "Hello, world.", ""}));
  const std::string head = input.substr(3, input.find("Dialogue:") - 3);
  EXPECT_EQ(write_subtitles(*file, {}, false), input.substr(3));
  EXPECT_EQ(write_subtitles(*file, {"等等，什麼？\n不會吧。", "哈囉，世界。", ""}, false),
            head +
                "Dialogue: "
                "0,0:00:01.00,0:00:02.00,Default,Bob,0,0,0,,{\\an8\\i1}等等，什麼？\\N不會吧。\r\n"
                "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,哈囉，世界。\r\n"
                "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,\r\n");
  EXPECT_NE(
      write_subtitles(*file, {"甲", "乙", ""}, true).find("Hello, {\\b1}world{\\b0}.\\N乙\r\n"),
      std::string::npos);
}

// Files that are not UTF-8: the encoding is told from the text (or named), said, and
// the text converted; what cannot be told is refused with how to name it.
TEST(SubtitleFile, EncodingsAreToldAndConverted) {
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string named;
    std::string encoding;
    std::string text;
  };
  // "Café crème, naïve façade" in Windows-1252, many times over, as a film would be.
  std::string cp1252;
  std::string utf8;
  for (int i = 0; i < 40; ++i) {
    cp1252 += srt +
              "Caf\xE9 cr\xE8me, na\xEFve fa\xE7"
              "ade, d\xE9j\xE0 vu.\n\n";
    utf8 += "Café crème, naïve façade, déjà vu.";
  }
  // "你好，世界。我們今天去看電影吧。" in Big5 and in GB2312.
  const std::string big5_line =
      "\xA7\x41\xA6\x6E\xA1\x41\xA5\x40\xAC\xC9\xA1\x43\xA7\xDA\xAD\xCC\xA4\xB5\xA4\xD1\xA5\x68"
      "\xAC\xDD\xB9\x71\xBC\x76\xA7\x61\xA1\x43";
  const std::string gb_line =
      "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\xA1\xA3\xCE\xD2\xC3\xC7\xBD\xF1\xCC\xEC\xC8\xA5"
      "\xBF\xB4\xB5\xE7\xD3\xB0\xB0\xC9\xA1\xA3";
  std::string big5;
  std::string gb;
  for (int i = 0; i < 40; ++i) {
    big5 += srt + big5_line + "\n\n";
    gb += srt + gb_line + "\n\n";
  }
  std::string utf16;
  for (char c : srt + "Hi there.\n") {
    utf16 += c;
    utf16 += '\0';
  }
  // An emoji is a surrogate pair in UTF-16: one character, nothing after it.
  std::string emoji = "\xFF\xFE";
  for (char c : srt) {
    emoji += c;
    emoji += '\0';
  }
  emoji += std::string("\x3D\xD8\x00\xDE\x0A\x00", 6);
  const Case cases[] = {
      {"Windows-1252, told", cp1252, "", "WINDOWS-1252", "Café crème, naïve façade, déjà vu."},
      {"Windows-1252, named", cp1252, "cp1252", "CP1252", "Café crème, naïve façade, déjà vu."},
      {"Big5, told", big5, "", "BIG5", "你好，世界。我們今天去看電影吧。"},
      {"GB2312, told", gb, "", "GB18030", "你好，世界。我们今天去看电影吧。"},
      {"GB2312, named", gb, "gb2312", "GB2312", "你好，世界。我们今天去看电影吧。"},
      {"UTF-16 without a mark", utf16, "", "UTF-16LE", "Hi there."},
      {"UTF-16 with a surrogate pair", emoji, "", "UTF-16LE", "\U0001F600"},
      {"UTF-32 with its mark",
       std::string("\xFF\xFE\0\0", 4) +
           [] {
             std::string out;
             for (char c : std::string("1\n00:00:01,000 --> 00:00:02,000\nHi.\n")) {
               out += c;
               out += std::string(3, '\0');
             }
             return out;
           }(),
       "", "UTF-32LE", "Hi."},
  };
  for (const Case& c : cases) {
    auto file = parse_subtitles(c.bytes, "x.srt", c.named);
    ASSERT_TRUE(file) << c.what << ": " << file.error().message();
    EXPECT_EQ(file->encoding, c.encoding) << c.what;
    ASSERT_FALSE(cues_of(*file).empty()) << c.what;
    EXPECT_EQ(plain_text(*cues_of(*file)[0], file->format), c.text) << c.what;
  }
  // Marked as UTF-8 but not all of it is: read as browsers read it, written as UTF-8.
  auto marked = parse_subtitles("\xEF\xBB\xBF" + srt + "Caf\xE9 \xFF\n", "x.srt");
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(plain_text(*cues_of(*marked)[0], marked->format), "Caf\uFFFD \uFFFD");
  EXPECT_TRUE(parse_subtitles(write_subtitles(*marked, {}, false), "x.srt"));
  auto unknown = parse_subtitles(cp1252, "x.srt", "no-such-encoding");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown encoding \"no-such-encoding\"");
}

using Env = std::map<std::string, std::optional<std::string>>;

// The environment of a private data folder in `dir`, translating with the fake backend.
Env fake_backend_env(const testing::TempDir& dir) {
  return {{testing::kDataHomeVariable, dir.file("data")},
          {"NO_COLOR", "1"},
          {"KESTROVA_E2E_FAKE_BACKEND", "1"}};
}

// The command: a file beside the input, the English kept when asked, nothing
// overwritten without --force.
TEST(TranslateCommand, WritesBesideTheInputAndRefusesToOverwrite) {
  testing::TempDir dir;
  const std::string input = dir.file("Episode 1.srt");
  testing::write_file(input,
                      "1\r\n00:00:01,000 --> 00:00:02,000\r\nI'll be right back.\r\n\r\n"
                      "2\r\n00:00:03,000 --> 00:00:04,000\r\n<i>Wait.</i>\r\n");
  auto kestrova = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "translate");
    return testing::run_kestrova(args, fake_backend_env(dir));
  };
  auto first = kestrova({input});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string output = dir.file("Episode 1.zh-Hant.srt");
  EXPECT_EQ(testing::read_file(output),
            "1\r\n00:00:01,000 --> 00:00:02,000\r\n我馬上回來。\r\n\r\n"
            "2\r\n00:00:03,000 --> 00:00:04,000\r\n<i>我馬上回來。</i>\r\n");
  EXPECT_NE(first.out.find("Translated 2/2 cues"), std::string::npos) << first.out;
  auto again = kestrova({input, "--bilingual"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: " + output +
                           " exists already; give --force to replace it, or -o another name\n");
  auto forced = kestrova({input, "--bilingual", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(testing::read_file(output).find("I'll be right back.\r\n我馬上回來。\r\n"),
            std::string::npos);
  auto named = kestrova({input, "-o", dir.file("out.srt")});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(fs::exists(dir.file("out.srt")));
  const std::vector<std::string> leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }();
  for (const std::string& name : leftovers) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// A file with defects is translated as a player shows it: what is skipped is said on
// standard error and kept; a file in another encoding is read and said to be; the
// input is never the output, and a file without cues is no success.
TEST(TranslateCommand, SaysWhatItSkipsAndWhatItReadAndNeverOverwritesTheInput) {
  testing::TempDir dir;
  const std::string input = dir.file("film.srt");
  testing::write_file(input,
                      "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9?\n2\n00:00:03,000 --> "
                      "00:00:04,000\nOne.\n\n3\n00:00:0x,000 --> 00:00:06,000\nTwo.\n");
  auto kestrova = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "translate");
    return testing::run_kestrova(args, fake_backend_env(dir));
  };
  auto run = kestrova({input, "--encoding", "cp1252"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kestrova: " + input +
                         ": line 9: skipped: broken timestamp \"00:00:0x,000 --> 00:00:06,000\"\n");
  EXPECT_NE(run.out.find("2 cues, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", read as CP1252"), std::string::npos) << run.out;
  const std::string written = testing::read_file(dir.file("film.zh-Hant.srt"));
  EXPECT_EQ(written,
            "1\n00:00:01,000 --> 00:00:02,000\n我馬上回來。\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\n我馬上回來。\n\n"
            "3\n00:00:0x,000 --> 00:00:06,000\nTwo.\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{input, "-o", input, "--force"},
        std::vector<std::string>{input, "-o", dir.file("./film.srt"), "--force"}}) {
    auto same = kestrova(args);
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("is the input; -o another name"), std::string::npos) << same.err;
  }
  EXPECT_NE(testing::read_file(input).find("Caf\xE9?"), std::string::npos);
  // Any existing output, not only the default one, is kept without --force.
  testing::write_file(dir.file("mine.srt"), "my own file");
  auto kept = kestrova({input, "-o", dir.file("mine.srt")});
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("exists already"), std::string::npos) << kept.err;
  EXPECT_EQ(testing::read_file(dir.file("mine.srt")), "my own file");
  // An output that cannot be written is found before any cue is translated.
  auto nowhere = kestrova({input, "-o", dir.file("missing/film.srt")});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err.substr(nowhere.err.find("Error:")),
            "Error: cannot write " + dir.file("missing/film.srt") + ": its folder " +
                dir.file("missing") + " does not exist\n");
  auto folder = kestrova({input, "-o", dir.path(), "--force"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find(": it is a folder"), std::string::npos) << folder.err;
  EXPECT_EQ(nowhere.out.find("Translated"), std::string::npos);

  const std::string empty = dir.file("empty.vtt");
  testing::write_file(empty, "WEBVTT\n\nNOTE nothing here\n");
  auto none = kestrova({empty});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: " + empty + " has no cues to translate\n");
  EXPECT_EQ(none.out.find("Translated"), std::string::npos) << none.out;
}

// Several inputs, a folder among them: each is translated, a failure does not stop the
// others, one summary at the end, and a translation made before is no input.
TEST(TranslateCommand, SeveralFilesAndFolders) {
  testing::TempDir dir;
  fs::create_directories(dir.file("season"));
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nHi.\n";
  testing::write_file(dir.file("season/e1.srt"), srt);
  testing::write_file(dir.file("season/e1.zh-Hant.srt"), srt);  // made before
  testing::write_file(dir.file("season/e2.vtt"), "WEBVTT\n\n00:01.000 --> 00:02.000\nHo.\n");
  testing::write_file(dir.file("season/notes.txt"), "not subtitles");
  testing::write_file(dir.file("broken.srt"), "no cues here\n");
  testing::write_file(dir.file("show.ass"),
                      "[Script Info]\n\n[Events]\nFormat: Layer, Start, End, Style, Name, "
                      "MarginL, MarginR, MarginV, Effect, Text\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hey.\n");
  auto kestrova = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "translate");
    return testing::run_kestrova(args, fake_backend_env(dir));
  };
  auto run =
      kestrova({dir.file("season"), dir.file("broken.srt"), dir.file("show.ass"), "--force"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(dir.file("broken.srt") + ": not a SubRip or WebVTT file"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("\u2717 1 of 4 files failed  (3 translated)"), std::string::npos)
      << run.out;
  EXPECT_EQ(testing::read_file(dir.file("season/e2.zh-Hant.vtt")),
            "WEBVTT\n\n00:01.000 --> 00:02.000\n我馬上回來。\n");
  EXPECT_NE(testing::read_file(dir.file("show.zh-Hant.ass"))
                .find("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,我馬上回來。"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("season/e1.zh-Hant.zh-Hant.srt")));

  auto one_output = kestrova({dir.file("season"), "-o", dir.file("x.srt")});
  EXPECT_EQ(one_output.status, 1);
  EXPECT_NE(one_output.err.find("-o names the output of a single input"), std::string::npos);
  auto empty = kestrova({dir.path() + "/nothing-here"});
  EXPECT_EQ(empty.status, 1);
}

// Subtitles inside video files, made by ffmpeg: the English text track of an .mkv with
// two, --track for the other, the timed text of an .mp4, and an ASS track kept as ASS.
TEST(TranslateCommand, SubtitleTracksOfVideoFiles) {
  testing::TempDir dir;
  testing::write_file(dir.file("eng.srt"),
                      "1\n00:00:01,000 --> 00:00:02,500\nHello there.\n\n"
                      "2\n00:00:03,000 --> 00:00:04,000\n<i>Wait.</i>\n");
  testing::write_file(dir.file("fre.srt"), "1\n00:00:01,000 --> 00:00:02,000\nBonjour.\n");
  testing::write_file(dir.file("show.ass"),
                      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, "
                      "Fontname, Fontsize\nStyle: Default,Arial,20\n\n[Events]\nFormat: Layer, "
                      "Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8}Up here.\n");
  auto ffmpeg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"});
    return testing::run_process(args);
  };
  ASSERT_EQ(ffmpeg({"-i", dir.file("fre.srt"), "-i", dir.file("eng.srt"), "-map", "0", "-map", "1",
                    "-c:s", "srt", "-metadata:s:s:0", "language=fre", "-metadata:s:s:1",
                    "language=eng", dir.file("film.mkv")})
                .status,
            0);
  ASSERT_EQ(ffmpeg({"-i", dir.file("eng.srt"), "-c:s", "mov_text", dir.file("clip.mp4")}).status,
            0);
  ASSERT_EQ(ffmpeg({"-i", dir.file("show.ass"), "-c:s", "ass", dir.file("show.mkv")}).status, 0);
  auto kestrova = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "translate");
    return testing::run_kestrova(args, fake_backend_env(dir));
  };

  auto film = kestrova({dir.file("film.mkv")});
  ASSERT_EQ(film.status, 0) << film.out << film.err;
  EXPECT_NE(film.out.find("    0   fre  subrip\n    1   eng  subrip\n"), std::string::npos)
      << film.out;
  EXPECT_NE(film.out.find("translating track 1; --track N chooses another"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir.file("film.zh-Hant.srt")),
            "1\n00:00:01,000 --> 00:00:02,500\n我馬上回來。\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\n<i>我馬上回來。</i>\n");
  auto french = kestrova({dir.file("film.mkv"), "--track", "0", "-o", dir.file("fr.srt")});
  ASSERT_EQ(french.status, 0) << french.err;
  EXPECT_EQ(testing::read_file(dir.file("fr.srt")),
            "1\n00:00:01,000 --> 00:00:02,000\n我馬上回來。\n");
  auto absent = kestrova({dir.file("film.mkv"), "--track", "7", "--force"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "Error: " + dir.file("film.mkv") + ": there is no subtitle track 7\n");

  // A FIFO named like a video is refused, not waited on.
  ASSERT_EQ(::mkfifo(dir.file("pipe.mkv").c_str(), 0600), 0);
  auto pipe = kestrova({dir.file("pipe.mkv")});
  EXPECT_EQ(pipe.status, 1);
  EXPECT_NE(pipe.err.find("is not a regular file"), std::string::npos) << pipe.err;

  auto clip = kestrova({dir.file("clip.mp4")});
  ASSERT_EQ(clip.status, 0) << clip.err;
  EXPECT_NE(testing::read_file(dir.file("clip.zh-Hant.srt"))
                .find("2\n00:00:03,000 --> 00:00:04,000\n我馬上回來。\n"),
            std::string::npos);

  auto show = kestrova({dir.file("show.mkv")});
  ASSERT_EQ(show.status, 0) << show.err;
  const std::string ass = testing::read_file(dir.file("show.zh-Hant.ass"));
  EXPECT_NE(ass.find("Style: Default,Arial,20"), std::string::npos) << ass;
  EXPECT_NE(ass.find("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8}我馬上回來。"),
            std::string::npos)
      << ass;
}

// The model: a damaged selection is told and the default model used; a channel the
// catalog lacks is refused before anything is translated.
TEST(TranslateCommand, ModelChoiceProblemsAreTold) {
  testing::TempDir dir;
  const std::string input = dir.file("a.srt");
  testing::write_file(input, "1\n00:00:01,000 --> 00:00:02,000\nI'll be right back.\n");
  const std::string data = testing::data_folder_under(dir.file("data"));
  fs::create_directories(data);
  testing::write_file(join_path({data, "model-selection.json"}), "{\"channel\":");
  const Env env = fake_backend_env(dir);
  auto damaged = testing::run_kestrova({"translate", input}, env);
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_TRUE(damaged.err.starts_with("kestrova: model-selection.json is damaged ("))
      << damaged.err;
  EXPECT_TRUE(fs::exists(dir.file("a.zh-Hant.srt")));
  auto unknown = testing::run_kestrova({"translate", input, "--force", "--model", "nosuch"}, env);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Error: unknown model channel \"nosuch\" (kestrova model list shows the models)\n");
}

std::string numbered_srt(int count, const std::string& words) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += strformat("%d\n00:%02d:%02d,000 --> 00:%02d:%02d,900\n%s %d.\n\n", i, i / 60, i % 60,
                      i / 60, i % 60, words.c_str(), i);
  }
  return text;
}

std::int64_t stored_entries(const Env& env) {
  auto shown = testing::run_kestrova({"cache", "show", "--json"}, env);
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  auto parsed = parse_json(shown.out);
  return parsed && parsed->is_object() ? parsed->value("entries", std::int64_t{-1}) : -1;
}

// The environment of a private data folder whose model "user/tiny" is the fixture's, run
// by the fixture's llama-server.
Env real_server_env(const testing::TempDir& dir, const testing::LlamaFixture& fixture) {
  const Env env{{testing::kDataHomeVariable, dir.file("data")},
                {"NO_COLOR", "1"},
                {"KESTROVA_LLAMA_SERVER_CPU", fixture.server},
                {"KESTROVA_BACKEND", "cpu"}};
  auto added = testing::run_kestrova(
      {"model", "add", fixture.model, "--name", "tiny", "--prompt", "subtitle-v1"}, env);
  EXPECT_EQ(added.status, 0) << added.err;
  return env;
}

// A file is a batch job: a cue the server takes longer than a viewer's 10 seconds for
// is waited for (up to --timeout); a failure names the server and its cause, or the
// limit, and says that a second run goes on from there.
TEST(TranslateCommand, ASlowServerIsWaitedForAndFailuresSayWhy) {
  testing::TempDir dir;
  Event finished;
  testing::ScriptedServer server([&](const testing::ScriptedRequest& r) {
    if (r.path == "/completion" && r.body.find("Slow line") != std::string::npos) {
      (void)finished.wait_for(std::chrono::milliseconds(10500));
    }
    if (r.path == "/completion" && r.body.find("Broken line") != std::string::npos) {
      return testing::ScriptedResponse{
          500, R"({"error":{"code":500,"message":"the model ran out of memory"}})"};
    }
    return testing::ScriptedResponse{200, R"({"content":"好"})"};
  });
  testing::AtScopeEnd finish([&] { finished.set(); });  // frees a held request first
  const Env env{{testing::kDataHomeVariable, dir.file("data")}, {"NO_COLOR", "1"}};
  auto with_server = [&](const std::string& file, std::vector<std::string> more) {
    std::vector<std::string> args{"translate", file, "--backend-url", server.url(), "--jobs", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return testing::run_kestrova(args, env);
  };
  testing::write_file(dir.file("slow.srt"),
                      "1\n00:00:01,000 --> 00:00:02,000\nFirst line.\n\n"
                      "2\n00:00:03,000 --> 00:00:04,000\nSlow line.\n");
  auto slow = with_server(dir.file("slow.srt"), {});
  EXPECT_EQ(slow.status, 0) << slow.err;
  auto limited = with_server(dir.file("slow.srt"), {"-o", dir.file("x.srt"), "--timeout", "1s"});
  EXPECT_EQ(limited.status, 0) << "the slow line is in the store now: " << limited.err;

  testing::write_file(dir.file("broken.srt"),
                      "1\n00:00:01,000 --> 00:00:02,000\nFine.\n\n"
                      "2\n00:00:03,000 --> 00:00:04,000\nBroken line.\n");
  auto broken = with_server(dir.file("broken.srt"), {});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: llama-server at " + server.url() +
                            " answered HTTP 500: the model ran out of memory\n"
                            "1 of 2 cues are translated and kept; run the same command again to "
                            "go on from there\n");

  std::string dead_url;
  {
    testing::ScriptedServer gone(
        [](const testing::ScriptedRequest&) { return testing::ScriptedResponse{}; });
    dead_url = gone.url();
  }
  auto dead = testing::run_kestrova(
      {"translate", dir.file("broken.srt"), "--backend-url", dead_url, "-o", dir.file("y.srt")},
      env);
  EXPECT_EQ(dead.status, 1);
  EXPECT_TRUE(dead.err.starts_with("Error: llama-server at " + dead_url + " did not answer: "))
      << dead.err;
  EXPECT_NE(dead.err.find("connection refused"), std::string::npos) << dead.err;
}

// With the fixture's real llama-server, started with two slots for two cues at once.
TEST(TranslateCommand, TwoCuesAtOnceOnARealServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::TempDir dir;
  const auto env = real_server_env(dir, fixture);
  testing::write_file(dir.file("a.srt"), numbered_srt(6, "Line number"));
  auto r = testing::run_kestrova(
      {"translate", dir.file("a.srt"), "--model", "user/tiny", "--jobs", "2"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto file = parse_subtitles(testing::read_file(dir.file("a.zh-Hant.srt")), "a.srt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(cues_of(*file).size(), 6u);
}

// Two runs at once (two processes) write the one store; a later run takes every line
// from it.
TEST(TranslateCommand, TwoProcessesShareTheStore) {
  testing::TempDir dir;
  const Env env = fake_backend_env(dir);
  testing::write_file(dir.file("a.srt"), numbered_srt(800, "First file line"));
  testing::write_file(dir.file("b.srt"), numbered_srt(800, "Second file line"));
  testing::ProcessResult a;
  testing::ProcessResult b;
  {
    std::thread other([&] { b = testing::run_kestrova({"translate", dir.file("b.srt")}, env); });
    a = testing::run_kestrova({"translate", dir.file("a.srt")}, env);
    other.join();
  }
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.err + b.err, "");  // no store trouble reported
  EXPECT_EQ(stored_entries(env), 1600);
  auto again = testing::run_kestrova({"translate", dir.file("a.srt"), "--force"}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("800 of 800 cues were translated before"), std::string::npos)
      << again.out;
}

// A damaged store is told once and translation goes on without it; cache clear makes
// a new one.
TEST(TranslateCommand, ADamagedStoreIsToldOnceAndBypassed) {
  testing::TempDir dir;
  const Env env = fake_backend_env(dir);
  const std::string data = testing::data_folder_under(dir.file("data"));
  fs::create_directories(data);
  testing::write_file(data + "/translations.db", std::string(10000, 'x'));
  testing::write_file(dir.file("a.srt"), numbered_srt(30, "Line"));
  auto r = testing::run_kestrova({"translate", dir.file("a.srt")}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("translation store"), r.err.rfind("translation store")) << r.err;
  EXPECT_NE(r.err.find("translation store"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kestrova cache clear starts it afresh"), std::string::npos) << r.err;
  auto shown = testing::run_kestrova({"cache", "show"}, env);
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.out.find("file is not a database"), std::string::npos) << shown.out;
  auto cleared = testing::run_kestrova({"cache", "clear"}, env);
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("Removed the damaged translation store"), std::string::npos);
  ASSERT_EQ(testing::run_kestrova({"translate", dir.file("a.srt"), "--force"}, env).status, 0);
  EXPECT_EQ(stored_entries(env), 30);
  // Turned off, nothing is kept or read.
  ASSERT_EQ(testing::run_kestrova({"cache", "limit", "0"}, env).status, 0);
  EXPECT_EQ(stored_entries(env), 0);
  auto off = testing::run_kestrova({"translate", dir.file("a.srt"), "--force"}, env);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out.find("translated before"), std::string::npos) << off.out;
  EXPECT_EQ(stored_entries(env), 0);
}

#ifndef _WIN32
// A link planted where the store's lock goes keeps the store from being made: cache
// clear removes it (never following it) and says so, and the store works again.
TEST(TranslateCommand, CacheClearRemovesALinkAtTheStoresLock) {
  testing::TempDir dir;
  const Env env = fake_backend_env(dir);
  const std::string data = testing::data_folder_under(dir.file("data"));
  fs::create_directories(data);
  testing::write_file(data + "/translations.db", "");
  testing::write_file(dir.file("elsewhere"), "keep me");
  fs::create_symlink(dir.file("elsewhere"), data + "/translations.db.lock");
  auto cleared = testing::run_kestrova({"cache", "clear"}, env);
  ASSERT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_NE(cleared.out.find("a link at " + data + "/translations.db.lock was removed"),
            std::string::npos)
      << cleared.out;
  EXPECT_FALSE(fs::is_symlink(data + "/translations.db.lock"));
  EXPECT_EQ(testing::read_file(dir.file("elsewhere")), "keep me");
  testing::write_file(dir.file("a.srt"), numbered_srt(3, "Line"));
  ASSERT_EQ(testing::run_kestrova({"translate", dir.file("a.srt")}, env).status, 0);
  EXPECT_EQ(stored_entries(env), 3);
}

// Ctrl+C: no output file, what was translated kept; the next run translates only the
// rest. Against the fixture's real llama-server.
TEST(TranslateCommand, AnInterruptedRunGoesOnWhereItStopped) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::TempDir dir;
  const auto env = real_server_env(dir, fixture);
  constexpr int kCues = 300;
  testing::write_file(dir.file("a.srt"), numbered_srt(kCues, "Line number"));
  std::vector<std::string> argv{
      KESTROVA_BINARY, "translate", dir.file("a.srt"), "--model", "user/tiny", "--jobs", "2"};
  {
    testing::BackgroundProcess run(argv, env);
    ASSERT_NE(run.wait_for_line("Translated 60/300", std::chrono::seconds(120)), "");
    EXPECT_EQ(run.signal_and_wait(SIGINT, std::chrono::seconds(30)), 1);
  }
  EXPECT_FALSE(fs::exists(dir.file("a.zh-Hant.srt")));
  const std::int64_t kept = stored_entries(env);
  EXPECT_GE(kept, 60);
  ASSERT_LT(kept, kCues) << "the run ended before it was interrupted";
  auto rest = testing::run_kestrova({"translate", dir.file("a.srt"), "--model", "user/tiny"}, env);
  ASSERT_EQ(rest.status, 0) << rest.err;
  EXPECT_NE(rest.out.find(strformat("%lld of %d cues were translated before",
                                    static_cast<long long>(kept), kCues)),
            std::string::npos)
      << rest.out;
  EXPECT_EQ(stored_entries(env), kCues);
}
#endif

}  // namespace
}  // namespace kestrova::subtitles
