/*
 * Pins the exact text that JsonWriter and format_json_number produce, and which inputs parse_json
 * accepts. Output is compared as whole strings, so a change in escaping, digits, member order or
 * indentation fails here.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(JsonWriter, EscapesHtmlCharactersAndSeparators) {
  JsonWriter w;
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
  // The pairs 1e20/1e21 and 0.000001/1e-7 sit on either side of the two switches to exponent form.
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
  // Inserted as zeta, alpha, list, the keys come out as alpha, list, zeta, while the writer's own
  // fields stay in call order.
  Json map = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"list", Json::array()}};
  JsonWriter compact;
  compact.begin_object().field("z", 1).field("a", map).field("empty", Json::object()).end_object();
  EXPECT_EQ(compact.str(),
            "{\"z\":1,\"a\":{\"alpha\":{\"a\":null,\"b\":true},\"list\":[],\"zeta\":1},"
            "\"empty\":{}}");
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
  // Stops the test here on success, since error() is read next.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos);
  EXPECT_FALSE(parse_json(""));
  // A complete value followed by more text is an error.
  EXPECT_FALSE(parse_json("{} x"));
}

}  // namespace
}  // namespace kestrova
