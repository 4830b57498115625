/*
 * Pins down how translate requests in JSON become TranslateRequest values, which ones are refused
 * and with what code, message and status. Most tests run a table of literals through the local
 * decode helper, which parses the text and hands it to DecodeTranslate; the context trimming test
 * enters through admit instead, because the byte limit on context applies there. The remaining
 * tests check the neighbouring contracts: text size limits, error codes, the exact JSON of replies
 * and health records, and the default profile. The expected strings are compared in full, so a
 * reworded message or a reordered key fails here.
 */
#include "runtime/decode.hpp"
#include "session/front_door.hpp"

#include <gtest/gtest.h>

namespace kestrova::runtime {

using session::admit;
using session::FrontDoorLimits;
namespace {

// default_lines is the context limit used when the JSON names none. Tests that omit it get 1.
Result<DecodedRequest> decode(const std::string& json, std::int64_t default_lines = 1) {
  return DecodeTranslate(Json::parse(json), default_lines);
}

// The values are picked so that each shows a rule: currentText is trimmed but sessionId keeps its
// spaces, a string of digits is accepted as cueSequence, an unknown key is ignored, and the
// context drops null and blank entries and trims the others, so five entries become "a" and "b".
TEST(DecodeTranslate, StructuredForm) {
  auto d = decode(R"({"currentText":" Hello ","sessionId":" s ","cueId":"c1","cueSequence":"7",
                      "contextLines":[5," ","  a ",null,"b"],"contextLimit":2,
                      "sourceLanguage":"fr","extra":1})");
  ASSERT_TRUE(d);
  const TranslateRequest& r = d->request;
  EXPECT_FALSE(d->empty);
  EXPECT_EQ(r.CurrentText, "Hello");
  EXPECT_EQ(r.SessionID, " s ");
  EXPECT_EQ(r.CueID, "c1");
  EXPECT_EQ(r.CueSequence, 7);
  EXPECT_EQ(r.ContextLines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.ContextLimit, 2);
  EXPECT_EQ(r.SourceLanguage, "fr");
  EXPECT_EQ(r.TargetLanguage, "zh-Hant");
}

// An absent contextLimit takes default_lines, where -3 turns into 1 but 0 stays 0. A request is
// empty when neither current text nor context is left: "" with ["x"] is not empty, while "" with
// the bare string "x" is, since a string is not a list of lines. An empty targetLanguage is kept
// as given, and null falls back to the default.
TEST(DecodeTranslate, Defaults) {
  struct Case {
    const char* json;
    std::int64_t default_lines;
    std::int64_t limit;
    bool empty;
    const char* target;
  };
  // The last two rows show that a number written as 3.0 or 3e0 still counts as an integer for
  // cueSequence.
  const Case cases[] = {
      {R"({"currentText":"Hi"})", 1, 1, false, "zh-Hant"},
      {R"({"currentText":"Hi"})", -3, 1, false, "zh-Hant"},
      {R"({"currentText":"Hi"})", 0, 0, false, "zh-Hant"},
      {R"({"currentText":"  "})", 1, 1, true, "zh-Hant"},
      {R"({"currentText":"","contextLines":["x"]})", 1, 1, false, "zh-Hant"},
      {R"({"currentText":"","contextLines":"x"})", 1, 1, true, "zh-Hant"},
      {R"({"currentText":"Hi","contextLimit":8,"targetLanguage":""})", 1, 8, false, ""},
      {R"({"currentText":"Hi","contextLimit":0,"targetLanguage":null})", 1, 0, false, "zh-Hant"},
      {R"({"currentText":"Hi","cueSequence":3.0})", 1, 1, false, "zh-Hant"},
      {R"({"currentText":"Hi","cueSequence":3e0})", 1, 1, false, "zh-Hant"},
  };
  for (const Case& c : cases) {
    auto d = decode(c.json, c.default_lines);
    // The assertion must come before the uses of d, which has no request to read after a refusal.
    ASSERT_TRUE(d) << c.json;
    EXPECT_EQ(d->request.ContextLimit, c.limit) << c.json;
    EXPECT_EQ(d->empty, c.empty) << c.json;
    EXPECT_EQ(d->request.TargetLanguage, c.target) << c.json;
  }
}

// A bad value in a known field gives 400, while a body with no usable text in either form gives
// 422.
TEST(DecodeTranslate, RefusalsCarryCodesMessagesAndStatuses) {
  struct Case {
    const char* json;
    const char* code;
    const char* message;
    int status;
  };
  // A cueSequence string must be bare digits: "7" decodes in StructuredForm, but "7.0" and " 7" do
  // not. 1e30 is a whole number yet too large for a 64-bit integer. A null contextLimit is
  // refused, unlike an absent one. A currentText of the wrong type counts as missing (422), but a
  // null text is a bad field (400), so the presence of that key is enough to choose the legacy
  // form.
  const Case cases[] = {
      {R"({"currentText":"x","cueSequence":"7.0"})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      {R"({"currentText":"x","cueSequence":" 7"})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      {R"({"currentText":"x","cueSequence":true})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      {R"({"currentText":"x","cueSequence":7.5})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      {R"({"currentText":"x","cueSequence":-1})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      {R"({"currentText":"x","cueSequence":1e30})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      // The first failing check wins.
      {R"({"currentText":"x","cueSequence":-1,"contextLimit":9})", "invalid_field",
       "cueSequence must be a non-negative integer.", 400},
      {R"({"currentText":"x","contextLimit":9})", "invalid_context_size",
       "contextLimit must be between 0 and 8.", 400},
      {R"({"currentText":"x","contextLimit":-1})", "invalid_context_size",
       "contextLimit must be between 0 and 8.", 400},
      {R"({"currentText":"x","contextLimit":null})", "invalid_context_size",
       "contextLimit must be between 0 and 8.", 400},
      {R"({"currentText":"x","priority":"later"})", "invalid_field",
       "priority must be \"current\" or \"ahead\".", 400},
      {R"({"currentText":"x","priority":1})", "invalid_field",
       "priority must be \"current\" or \"ahead\".", 400},
      {R"({"currentText":5})", "unsupported_request", "Missing currentText or legacy text field.",
       422},
      {R"({})", "unsupported_request", "Missing currentText or legacy text field.", 422},
      {R"({"text":null})", "invalid_field", "text must be a string.", 400},
      {R"({"text":"a","ctxSize":"x"})", "invalid_field", "ctxSize must be an integer.", 400},
      {R"({"text":"a","ctxSize":9})", "invalid_context_size", "ctxSize must be between 0 and 8.",
       400},
  };
  for (const Case& c : cases) {
    auto d = decode(c.json);
    ASSERT_FALSE(d) << c.json;
    const Error& e = d.error();
    EXPECT_EQ(e.code(), c.code) << c.json;
    EXPECT_EQ(e.message(), c.message) << c.json;
    EXPECT_EQ(e.status(), c.status) << c.json;
  }
}

// At most contextLimit earlier lines go with a cue, the nearest ones; through a front
// door, context beyond what a line may hold (MaxTextBytes in all) is dropped oldest
// first.
TEST(DecodeTranslate, ContextIsTrimmedToItsLimitNewestKept) {
  struct Case {
    std::string json;
    std::vector<std::string> context;
  };
  // Two lines of k3 and the "b" between them come to 6001 bytes. That row's contextLimit of 3
  // would keep all three, so only the byte limit can drop the oldest and leave 3001 bytes.
  const std::string k3(3000, 'k');
  const Case cases[] = {
      {R"({"currentText":"Hi","contextLines":["a","b","c"]})", {"c"}},
      {R"({"currentText":"Hi","contextLines":["a","b","c"],"contextLimit":2})", {"b", "c"}},
      {R"({"currentText":"Hi","contextLines":["a","b","c"],"contextLimit":0})", {}},
      {R"({"currentText":"Hi","contextLines":["a"],"contextLimit":8})", {"a"}},
      {R"({"currentText":"Hi","contextLines":[")" + k3 + R"(","b",")" + k3 +
           R"("],"contextLimit":3})",
       {"b", k3}},
  };
  for (const Case& c : cases) {
    // The first row sets no contextLimit and keeps just "c", so default front door limits allow
    // one line of context.
    auto admitted = admit(Json::parse(c.json), FrontDoorLimits{});
    ASSERT_TRUE(admitted) << c.json;
    // The message is cut to 80 characters because the last row's JSON is over 6000 bytes long.
    EXPECT_EQ(admitted->request.ContextLines, c.context) << c.json.substr(0, 80);
  }
}

// A missing priority means the same as "current". Other values are refused, as the table of
// refusals shows.
TEST(DecodeTranslate, PriorityMarksLookAhead) {
  EXPECT_TRUE(decode(R"({"currentText":"x","priority":"ahead"})")->request.ahead);
  EXPECT_FALSE(decode(R"({"currentText":"x","priority":"current"})")->request.ahead);
  EXPECT_FALSE(decode(R"({"currentText":"x"})")->request.ahead);
}

// The legacy form packs context and cue into one text. "one\n\ntwo\r\nthree" splits into three
// lines, with the blank one dropped and \r\n taken as one break; the last line becomes the current
// text and the nearest ctxSize lines before it the context, so ctxSize 1 gives "two".
TEST(DecodeTranslate, LegacyTextForm) {
  struct Case {
    const char* json;
    const char* current;
    std::vector<std::string> context;
    std::int64_t limit;
  };
  // The row with ctxSize "2" shows that a numeric string is accepted here, and that contextLines
  // and cueSequence have no effect in this form: the context still comes from the text and the
  // sequence stays 0.
  const Case cases[] = {
      {R"({"text":"one\n\ntwo\r\nthree","ctxSize":1})", "three", {"two"}, 1},
      {R"({"text":"one\n\ntwo\r\nthree","ctxSize":0})", "three", {}, 0},
      {R"({"text":"one\n\ntwo\r\nthree","ctxSize":8})", "three", {"one", "two"}, 8},
      {R"({"text":"one\n\ntwo\r\nthree","ctxSize":"2","contextLines":["z"],"cueSequence":5})",
       "three",
       {"one", "two"},
       2},
      {R"({"text":"only"})", "only", {}, 1},
  };
  for (const Case& c : cases) {
    auto d = decode(c.json);
    ASSERT_TRUE(d) << c.json;
    EXPECT_FALSE(d->empty);
    EXPECT_EQ(d->request.CurrentText, c.current) << c.json;
    EXPECT_EQ(d->request.ContextLines, c.context) << c.json;
    EXPECT_EQ(d->request.ContextLimit, c.limit) << c.json;
    EXPECT_EQ(d->request.CueSequence, 0);
    EXPECT_EQ(d->request.SessionID, "");
  }
  // Text made of blank lines is accepted and marked empty, not refused, and the languages are
  // still filled in.
  auto blank = decode(R"({"text":"\n  \n\n","targetLanguage":"ja"})");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty);
  EXPECT_EQ(blank->request.TargetLanguage, "ja");
  EXPECT_EQ(blank->request.SourceLanguage, "en");
}

// The limit is inclusive: 4096 bytes pass and 4097 do not.
TEST(ValidateTextSize, LimitsEachTextInBytes) {
  TranslateRequest r;
  r.CurrentText = std::string(4096, 'a');
  EXPECT_TRUE(ValidateTextSize(r, 4096));
  r.CurrentText += "a";
  auto too_large = ValidateTextSize(r, 4096);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code(), "text_too_large");
  EXPECT_EQ(too_large.error().status(), 413);
  // The text is still 4097 bytes here, so a limit of 0 must mean no limit at all.
  EXPECT_TRUE(ValidateTextSize(r, 0));
  r.CurrentText = "ok";
  // The current text is now short, so the refusal can only come from the second context line.
  r.ContextLines = {"fine", std::string(4097, 'c')};
  EXPECT_FALSE(ValidateTextSize(r, 4096));
  // A Chinese character is three bytes.
  r.ContextLines.clear();
  // Two characters make 6 bytes. A check that counted characters would see 2 and let the limit of
  // 5 pass.
  r.CurrentText = "\u6211\u6211";
  EXPECT_TRUE(ValidateTextSize(r, 6));
  EXPECT_FALSE(ValidateTextSize(r, 5));
}

// The outer message is "x" in the wrapped cases, so the code has to be found in the wrapped cause.
// An error without any code falls back to internal_error.
TEST(ErrorCode, DeadlineThenCancellationThenCodeThenInternal) {
  EXPECT_EQ(ErrorCode(Error::wrap("x", deadline_exceeded_error())), "request_timeout");
  EXPECT_EQ(ErrorCode(Error::wrap("x", canceled_error())), "request_canceled");
  EXPECT_EQ(ErrorCode(Error::wrap("x", err_backend_error())), "backend_error");
  EXPECT_EQ(ErrorCode(Error("plain")), "internal_error");
  EXPECT_EQ(err_init_failed("boom").message(), "boom");
  EXPECT_EQ(err_init_failed("boom").status(), 503);
}

TEST(Contract, RecordsInJson) {
  JsonWriter result;
  write_json(result, empty_cue_result());
  EXPECT_EQ(
      result.str(),
      R"({"status":"ok","translation":"","cache":"none","superseded":false,"model":"marlo-en-zh-tw-0.6b"})");
  HealthRecord h;
  h.OK = false;
  h.Loading = true;
  h.APIVersion = "1";
  h.HelperVersion = "0.6.0";
  h.Backend = {"llama.cpp", false, true};
  h.Model = {"m", "v", ModelStatus::loading};
  h.Profile = "default";
  JsonWriter health;
  write_json(health, h);
  EXPECT_EQ(
      health.str(),
      R"({"ok":false,"loading":true,"apiVersion":"1","helperVersion":"0.6.0","backend":{"kind":"llama.cpp","ready":false,"owned":true},"model":{"id":"m","version":"v","status":"loading"},"profile":"default","lastError":""})");
  // The loading key is left out when false, whereas ok, ready and an empty lastError are written
  // out.
  h.Loading = false;
  JsonWriter without_loading;
  write_json(without_loading, h);
  // The colon in the search matters: the model's status is still "loading", so the quoted word
  // alone would be found in the output.
  EXPECT_EQ(without_loading.str().find("\"loading\":"), std::string::npos);
}

TEST(Contract, DefaultProfileIsAFreshCopy) {
  Profile p = DefaultProfile();
  EXPECT_EQ(p.Name, "default");
  EXPECT_EQ(p.ModelPath, "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf");
  EXPECT_EQ(p.ModelID, "marlo-en-zh-tw-0.6b");
  EXPECT_EQ(p.ModelVersion, "2026.10");
  EXPECT_EQ(p.NPredict, 24);
  EXPECT_EQ(p.SubtitleContextLines, 1);
  EXPECT_TRUE(p.CachePrompt);
  // Unset is distinct from a value of 0, so the test asks whether there is a value at all.
  EXPECT_FALSE(p.CacheReuse.has_value());
  EXPECT_EQ(p.LlamaContext, 512);
  EXPECT_EQ(p.GPULayers, 99);
  EXPECT_EQ(p.PromptTemplate, model::PromptFormat::subtitle_v1);
  // Changing this copy must not show in the next call's result, or one caller could alter the
  // defaults of the others.
  p.ModelID = "changed";
  EXPECT_EQ(DefaultProfile().ModelID, "marlo-en-zh-tw-0.6b");
}

}  // namespace
}  // namespace kestrova::runtime
