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
    EXPECT_EQ(BuildPrompt(current, context).rfind(prefix, 0), 0u) << current;
  }
}

TEST(CleanTranslation, Rules) {
  struct Case {
    const char* name;
    std::string raw;
    std::string clean;
  };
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

// What general chat models wrap around a translation.
TEST(CleanChatTranslation, Rules) {
  struct Case {
    const char* name;
    std::string raw;
    std::string clean;
  };
  const Case cases[] = {
      {"plain answer", "\u6211\u99ac\u4e0a\u56de\u4f86\u3002",
       "\u6211\u99ac\u4e0a\u56de\u4f86\u3002"},
      {"thinking block", "<think>\nThe user wants...\n</think>\n\n\u4f60\u597d", "\u4f60\u597d"},
      {"block opened by the template", "the user wants...</think>\u4f60\u597d", "\u4f60\u597d"},
      {"thinking cut off", "\u4f60\u597d<think>and then", "\u4f60\u597d"},
      {"label", "Translation: \u4f60\u597d", "\u4f60\u597d"},
      {"label in any case", "TRANSLATION:\u4f60\u597d", "\u4f60\u597d"},
      {"Chinese label", "\u7ffb\u8b6f\uff1a\u4f60\u597d", "\u4f60\u597d"},
      {"double quotes", "\"\u4f60\u597d\"", "\u4f60\u597d"},
      {"corner brackets", "\u300c\u4f60\u597d\u300d", "\u4f60\u597d"},
      {"label then quotes", "Translation: \u201c\u4f60\u597d\u201d", "\u4f60\u597d"},
      {"two quoted parts stay", "\"\u4f60\" and \"\u597d\"", "\"\u4f60\" and \"\u597d\""},
      {"lines trimmed, blanks dropped", "  \u4e00 \n\n \u4e8c ", "\u4e00\n\u4e8c"},
      {"only thinking", "<think>hmm</think>  ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_chat_translation(c.raw), c.clean) << c.name;
  }
}

TEST(BuildChatMessages, SystemInstructionThenContextAndCurrentLine) {
  auto messages =
      build_chat_messages(PromptFormat::chat_v1, " How are you? ", {"Hello.", " ", "Hi."});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, kChatSystemInstruction);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content,
            "Earlier lines (context only, do not translate):\nHello.\nHi.\n\nCurrent line:\nHow "
            "are you?");
  auto alone = build_chat_messages(PromptFormat::chat_v1, "How are you?", {});
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[1].content, "Current line:\nHow are you?");
  // The fine-tuned format is its own bare turn, with no system instruction.
  auto subtitle = build_chat_messages(PromptFormat::subtitle_v1, "How are you?", {"Hello."});
  ASSERT_EQ(subtitle.size(), 1u);
  EXPECT_EQ(subtitle[0].content, "CTX:\nHello.\n\nCUR:\nHow are you?");
  EXPECT_EQ(to_string(PromptFormat::chat_v1), "chat-v1");
  // One parser for every place a format is named; an empty word is the caller's default.
  struct Case {
    const char* word;
    PromptFormat if_empty;
    std::optional<PromptFormat> parsed;
  };
  const Case cases[] = {
      {"Chat-V1", PromptFormat::subtitle_v1, PromptFormat::chat_v1},
      {" chat ", PromptFormat::subtitle_v1, PromptFormat::chat_v1},
      {"subtitle", PromptFormat::chat_v1, PromptFormat::subtitle_v1},
      {"SUBTITLE-V1", PromptFormat::chat_v1, PromptFormat::subtitle_v1},
      {"", PromptFormat::chat_v1, PromptFormat::chat_v1},
      {"  ", PromptFormat::subtitle_v1, PromptFormat::subtitle_v1},
      {"chat-v2", PromptFormat::chat_v1, std::nullopt},
      {"poetry", PromptFormat::subtitle_v1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_prompt_format(c.word, c.if_empty);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << c.word;
      EXPECT_EQ(*parsed, *c.parsed) << c.word;
    } else {
      ASSERT_FALSE(parsed) << c.word;
      EXPECT_EQ(parsed.error().message(),
                "unknown prompt format \"" + std::string(c.word) + "\"; use chat or subtitle-v1");
    }
  }
}

}  // namespace
}  // namespace kestrova::runtime
