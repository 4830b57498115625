// Subtitle files: reading the shapes people have, writing them back with translations,
// and `kestrova translate` end to end.
#include "subtitles/subtitle_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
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
  };
  for (const Case& c : cases) {
    auto file = ParseSubtitles(c.input, "x.srt");
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    EXPECT_EQ(Cues(*file).size(), c.cues) << c.name;
    EXPECT_EQ(WriteSubtitles(*file, {}, false), c.output) << c.name;
  }
}

TEST(SubtitleFile, TranslationsKeepTimingsNumbersAndMarkup) {
  const std::string input =
      "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello\nthere.</i>\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\n{\\an8}<b>Up</b> here.\n\n"
      "3\n00:00:05,000 --> 00:00:06,000\n♪\n";
  auto file = ParseSubtitles(input, "x.srt");
  ASSERT_TRUE(file);
  std::vector<const Cue*> cues = Cues(*file);
  EXPECT_EQ(PlainText(*cues[0]), "Hello there.");
  EXPECT_EQ(PlainText(*cues[1]), "Up here.");
  const std::vector<std::string> translations{"你好。", "在上面。\n\n--> 這裡", ""};
  EXPECT_EQ(WriteSubtitles(*file, translations, false),
            "1\n00:00:01,000 --> 00:00:02,500\n<i>你好。</i>\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\n{\\an8}在上面。\n-> 這裡\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\n♪\n");
  EXPECT_EQ(WriteSubtitles(*file, translations, true),
            "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello\nthere.</i>\n<i>你好。</i>\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\n{\\an8}<b>Up</b> here.\n{\\an8}在上面。\n-> 這裡\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\n♪\n");
}

TEST(SubtitleFile, ErrorsNameTheLine) {
  struct Case {
    std::string input;
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"hello\nworld\n", "a.srt",
       "line 1: not a SubRip or WebVTT file (no cue timing such as \"00:00:01,000 --> "
       "00:00:02,000\")"},
      {"", "a.srt", "line 1: not a SubRip or WebVTT file (no cues)"},
      {"1\n00:00:01,000 --> 00:00:02,000\nHi\n\n2\n00:00:0x,000 --> 00:00:04,000\nHo\n", "a.srt",
       "line 6: broken timestamp \"00:00:0x,000 --> 00:00:04,000\""},
      {"1\n00:00:01,000 --> 00:00:02,000\nHi\n\nstray words\nmore\n", "a.srt",
       "line 5: a block without a cue timing: \"stray words\""},
      {"1\n00:00:01,000 --> 00:00:02,000\nHi\n", "a.vtt",
       "line 1: a WebVTT file starts with \"WEBVTT\""},
  };
  for (const Case& c : cases) {
    auto file = ParseSubtitles(c.input, c.name);
    ASSERT_FALSE(file) << c.input;
    EXPECT_EQ(file.error().message(), c.error);
  }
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
  auto file = ParseSubtitles(testing::read_file(dir.file("a.zh-Hant.srt")), "a.srt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(Cues(*file).size(), 6u);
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
