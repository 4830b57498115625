/*
 * Checks text helpers that must respect Unicode, then path helpers that work on the text of a
 * path. Trimming, quoting, measuring and padding each treat characters by a different rule, so the
 * same character may count differently from one to the next. Path expectations are written with
 * forward slashes and converted by native() where the result contains a separator.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/paths.hpp"

namespace kestrova {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_space(" \t\r\n Hello \v\f"), "Hello");
  EXPECT_EQ(trim_space("\u3000\u00a0\u2003\u2028\u0085x y\u202f\u205f\u1680\u2029"), "x y");
  // A zero-width space is not white space in Unicode, despite its name, so it is kept.
  EXPECT_EQ(trim_space("\u200bzero-width stays\u200b"), "\u200bzero-width stays\u200b");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space(""), "");
  // An invalid byte is neither trimmed nor replaced.
  EXPECT_EQ(trim_space("\xff "), "\xff");
  EXPECT_EQ(trim_space(" \u6211 "), "\u6211");
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(quote("gpu"), "\"gpu\"");
  EXPECT_EQ(quote(" cuda \"x\"\\"), "\" cuda \\\"x\\\"\\\\\"");
  EXPECT_EQ(quote("a\nb\t\x01\x7f"), "\"a\\nb\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("\u6211\u00e9"), "\"\u6211\u00e9\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  // Both characters are valid but not printable, so they are escaped by code point, unlike the
  // invalid byte above, which is escaped as \xff.
  EXPECT_EQ(quote("\u2028\u00a0"), "\"\\u2028\\u00a0\"");
}

TEST(DisplayWidth, CountsCellsNotBytes) {
  EXPECT_EQ(display_width("Model"), 5u);
  // Terminal colour sequences take no cells.
  EXPECT_EQ(display_width("\x1b[92mok\x1b[0m"), 2u);
  // Each of these three characters fills two cells.
  EXPECT_EQ(display_width("\u6211\u99ac\u4e0a"), 6u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(display_width("\u2713 ready"), 7u);
}

TEST(PadRight, CountsCodePoints) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // One code point plus two spaces makes 3, although the character is two cells wide on screen.
  EXPECT_EQ(pad_right("\u6211", 3), "\u6211  ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

// Expected paths are written with "/"; on Windows the program's separator is "\\".
std::string native(std::string path) {
  // Changes nothing where the separator is already "/".
  std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

TEST(Paths, CleanAndJoinLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." removes the part before it, vanishes at the root, and is kept when a relative path has
  // nothing left to remove: "a/../.." becomes "..".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"/x/y/", "/x/y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_path(c.in), native(c.out)) << c.in;
  }
  EXPECT_EQ(join_path({"/x/", "kestrova"}), native("/x/kestrova"));
  // The empty first part is skipped; joining it literally would give an absolute path.
  EXPECT_EQ(join_path({"", "logs", "native-host.log"}), native("logs/native-host.log"));
  EXPECT_EQ(join_path({".", "logs"}), "logs");
  EXPECT_EQ(base_name("/a/b.gguf"), "b.gguf");
  EXPECT_EQ(dir_name("/a/b.gguf"), native("/a"));
}

#ifdef _WIN32
TEST(Paths, WindowsPathsKeepTheirDriveAndTakeEitherSlash) {
  EXPECT_EQ(clean_path("C:\\Users\\ana\\..\\bo/AppData\\"), "C:\\Users\\bo\\AppData");
  EXPECT_EQ(join_path({"C:\\data", "Kestrova", "models"}), "C:\\data\\Kestrova\\models");
  EXPECT_EQ(base_name("C:\\models\\a.gguf"), "a.gguf");
  EXPECT_TRUE(is_absolute_path("C:\\models"));
  EXPECT_FALSE(is_absolute_path("models\\a.gguf"));
}
#endif

}  // namespace
}  // namespace kestrova
