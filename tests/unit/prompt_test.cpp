/*
 * Pins the exact text that goes to the model and the text kept from its answer. Prompts are built
 * from trimmed context lines and the current text, and the prefix built from context alone has to
 * equal the start of the full prompt byte for byte. Raw output is then stripped of role words,
 * markers and tokens. Table cases print their name on failure.
 */
#include "runtime/prompt.hpp"

#include <gtest/gtest.h>

namespace kestrova::runtime {
namespace {

const std::string kOpen = "<|im_start|>user\nCTX:\n";
const std::string kEnd = "<|im_end|>\n<|im_start|>assistant\n";

TEST(BuildPrompt, Layout) {
  struct Case {
    const char* name;
    std::string current;
    std::vector<std::string> context;
    std::string prompt;
  };
  // Blank entries vanish before joining, so {"  ", "\t"} gives the same prompt as no context. The
  // CUR: marker stays even when the current text is blank.
  const Case cases[] = {
      {"two context lines",
       "I'm fine.",
       {"Hello.", " How are you? "},
       kOpen + "Hello.\nHow are you?\n\nCUR:\nI'm fine." + kEnd},
      {"no context", "Hi", {}, kOpen + "\n\nCUR:\nHi" + kEnd},
      {"blank context only", "Hi", {"  ", "\t"}, kOpen + "\n\nCUR:\nHi" + kEnd},
      {"blank current text", "  ", {"a"}, kOpen + "a\n\nCUR:\n" + kEnd},
      {"line feed inside an entry", "Hi", {" a\nb "}, kOpen + "a\nb\n\nCUR:\nHi" + kEnd},
      {"current text trimmed", "\u3000Hi\n", {}, kOpen + "\n\nCUR:\nHi" + kEnd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildPrompt(c.current, c.context), c.prompt) << c.name;
  }
}

TEST(BuildPromptPrefix, IsTheBeginningOfEveryLaterPrompt) {
  EXPECT_EQ(BuildPromptPrefix({}), "<|im_start|>user\nCTX:\n\n\nCUR:\n");
  std::vector<std::string> context{" C ", "", "D"};
  std::string prefix = BuildPromptPrefix(context);
  EXPECT_EQ(prefix, kOpen + "C\nD\n\nCUR:\n");
  for (const char* current : {"", "next line", "\u6211"}) {
    // rfind with position 0 tests only the start, so 0 means "begins with prefix".
    EXPECT_EQ(BuildPrompt(current, context).rfind(prefix, 0), 0u) << current;
  }
}

TEST(CleanTranslation, Rules) {
  struct Case {
    const char* name;
    std::string raw;
    std::string clean;
  };
  // Removal is not repeated on its own result: cutting the inner token from "<|im_<|im_end|>end|>"
  // joins the outer halves into a new "<|im_end|>", which stays.
  const Case cases[] = {
      {"role word and end token", "assistant\n\u6211\u99ac\u4e0a\u56de\u4f86\u3002<|im_end|>",
       "\u6211\u99ac\u4e0a\u56de\u4f86\u3002"},
      {"lines trimmed, blanks dropped", "  \u4e00  \r\n \r\n\u4e8c\n", "\u4e00\n\u4e8c"},
      {"echoed marker line dropped", "CUR:\nI'm fine.\n\u6211\u5f88\u597d\u3002",
       "I'm fine.\n\u6211\u5f88\u597d\u3002"},
      {"marker with text dropped", "CUR: hello", ""},
      {"CTX marker dropped, continuation kept", "CTX:\nolder line\n\u8b6f", "older line\n\u8b6f"},
      {"single pass", "<|im_<|im_end|>end|>", "<|im_end|>"},
      {"inside words", "assistants", "s"},
      {"case-sensitive", "Assistant ctx: x", "Assistant ctx: x"},
      {"only tokens and space", " <|im_start|>assistant\n<|im_end|> \n CTX:", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanTranslation(c.raw), c.clean) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::runtime
