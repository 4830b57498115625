/*
 * Checks JSON in both directions: text produced by JsonWriter and text read by parse_json. The
 * writer emits fields as they are called, escapes strings and formats numbers, while the parser
 * repairs bad Unicode and out-of-range numbers but still refuses broken grammar and excessive
 * nesting. raw_member_string stands apart: it returns a top-level string exactly as written,
 * without decoding it.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(JsonWriter, EscapesHtmlCharactersAndSeparators) {
  JsonWriter w;
  // The Chinese character stays as plain UTF-8, while the two line separators are escaped although
  // they are valid. The final byte 0xff is not UTF-8 and is written as U+FFFD, so reading the text
  // back gives that character and not the byte.
  w.value("a<b>&c \"q\" \\ \n\t\x01 \u2028\u2029 \u6211 \xff");
  EXPECT_EQ(w.str(),
            "\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ \\n\\t\\u0001 \\u2028\\u2029 \u6211 "
            "\\ufffd\"");
  // A standard reader restores the text.
  auto back = parse_json(w.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), "a<b>&c \"q\" \\ \n\t\x01 \u2028\u2029 \u6211 \ufffd");
}

TEST(JsonWriter, NumbersInShortestFormWithoutExponentInMiddleRange) {
  struct Case {
    double v;
    const char* text;
  };
  // Values from 1e-6 up to below 1e21 are written without an exponent. Outside that range the
  // exponent has no leading zero, so the result is "1e-7" and not "1e-07". Whole numbers get no
  // ".0".
  const Case cases[] = {
      {50.5, "50.5"},
      {0, "0"},
      {19.801980198019802, "19.801980198019802"},
      {33.33333333333333, "33.33333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5, "-2.5"},
      {250, "250"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_number(c.v), c.text);
  }
}

TEST(JsonWriter, RecordsKeepOrderMapsSortAndIndentIsTwoSpaces) {
  // Given out of order to show the difference: keys inside a Json value come out sorted (alpha,
  // list, zeta), while the writer's own fields keep call order, so "z" precedes "a".
  Json map = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"list", Json::array()}};
  JsonWriter compact;
  compact.begin_object().field("z", 1).field("a", map).field("empty", Json::object()).end_object();
  EXPECT_EQ(compact.str(),
            "{\"z\":1,\"a\":{\"alpha\":{\"a\":null,\"b\":true},\"list\":[],\"zeta\":1},"
            "\"empty\":{}}");
  // The argument is the number of spaces per level. An empty array stays "[]" on one line even
  // when indenting.
  JsonWriter indented(2);
  indented.begin_object()
      .field("name", "x")
      .field("list", std::vector<std::string>{"a", "b"})
      .key("empty")
      .begin_array()
      .end_array()
      .end_object();
  EXPECT_EQ(
      indented.str(),
      "{\n  \"name\": \"x\",\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n  \"empty\": []\n}");
}

TEST(ParseJson, ReportsErrors) {
  EXPECT_TRUE(parse_json("{\"a\":[1,2.5,\"x\"]}"));
  auto bad = parse_json("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos);
  // Empty text is an error, and so is anything other than space after a complete value.
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("{} x"));
}

TEST(ParseJson, TakesWhatTheGrammarAllowsWithReplacementCharacters) {
  const std::string fffd = "\uFFFD";
  struct Case {
    const char* name;
    std::string text;
    Json expected;
  };
  const Case cases[] = {
      {"lone high surrogate", R"({"a":"\ud800"})", {{"a", fffd}}},
      {"lone low surrogate", R"({"a":"x\udc00y"})", {{"a", "x" + fffd + "y"}}},
      {"high surrogate before a letter", R"({"a":"\ud83d\u0041"})", {{"a", fffd + "A"}}},
      {"high surrogate at the end", R"(["\ud83d"])", Json::array({fffd})},
      {"surrogate pair kept", R"({"a":"\ud83d\ude00"})", {{"a", "\U0001F600"}}},
      {"cut emoji in a key", R"({"\ud83d":1})", {{fffd, 1}}},
      {"invalid byte", "{\"a\":\"x\xffy\"}", {{"a", "x" + fffd + "y"}}},
      {"overlong form", "[\"\xc0\xaf\"]", Json::array({fffd + fffd})},
      {"encoded surrogate", "[\"\xed\xa0\x80\"]", Json::array({fffd + fffd + fffd})},
      {"cut sequence", "[\"\xe6\x88\"]", Json::array({fffd + fffd})},
      {"valid Chinese unchanged", "[\"\xe6\x88\x91\"]", Json::array({"\u6211"})},
      {"number too large", R"({"n":1e400})", {{"n", 1.7976931348623157e308}}},
      {"negative number too large", R"([-1e400])", Json::array({-1.7976931348623157e308})},
      {"tiny number", R"([1e-400])", Json::array({0.0})},
      {"escape-like text in a string", R"(["1e400 \\ud800"])", Json::array({"1e400 \\ud800"})},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
  // What the grammar itself refuses stays refused.
  EXPECT_FALSE(parse_json("[\"a\x01\"]"));
  EXPECT_FALSE(parse_json(R"(["\uZZZZ"])"));
}

TEST(RawMemberString, TheTopLevelStringAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> raw;
  };
  const Case cases[] = {
      {"first", R"({"id":"a\ud800b","type":"t"})", R"("a\ud800b")"},
      {"after nested values", R"( { "p" : {"id":"inner","q":[1,"]",{}]} , "id" : "outer\"" } )",
       R"("outer\"")"},
      {"after numbers and literals", R"({"n":-1.5e3,"t":true,"z":null,"id":"x"})", R"("x")"},
      {"not a string", R"({"id":5})", std::nullopt},
      {"absent", R"({"ID":"x"})", std::nullopt},
      {"raw bytes that are not UTF-8",
       "{\"id\":\"a\xff"
       "b\"}",
       std::nullopt},
      {"not an object", R"(["id","x"])", std::nullopt},
      {"cut short", R"({"id":"x)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto raw = raw_member_string(c.text, "id");
    // Presence must agree first, since both optionals are dereferenced below.
    ASSERT_EQ(raw.has_value(), c.raw.has_value()) << c.name;
    if (raw) {
      EXPECT_EQ(*raw, *c.raw) << c.name;
    }
  }
}

TEST(ParseJson, NestingIsBounded) {
  // Builds balanced arrays: a depth of 3 gives "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON is nested deeper than 128 levels");
  // Far beyond the limit, the parser must still return an error instead of running out of stack.
  EXPECT_FALSE(parse_json(nested(16000)));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(500, '[') + "\"]"));
}

}  // namespace
}  // namespace kestrova
