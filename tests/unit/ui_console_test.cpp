/*
 * Checks the exact text the console printers write by sending both outputs into string streams and
 * comparing what gathers there. Colour is forced off before each fixture test, so plain
 * expectations hold on any terminal. The path test at the end needs no fixture, as it compares
 * returned strings.
 */
#include "ui/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.hpp"
#include "util/text.hpp"

namespace kestrova::ui {
namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    override_colour(false);
    set_output(out_);
    set_error_output(err_);
  }
  // Output goes back to the standard streams before out_ and err_ are destroyed with the fixture.
  void TearDown() override {
    override_colour(std::nullopt);
    set_output(std::cout);
    set_error_output(std::cerr);
  }
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(Console, RowKeepsValuesUpTo64CellsInline) {
  std::string fits(64, 'v');
  PrintRow("Model", fits);
  EXPECT_EQ(out_.str(), "  Model       " + fits + "\n");
  out_.str("");
  std::string wide(65, 'v');
  PrintRow("Model", wide);
  EXPECT_EQ(out_.str(), "  Model\n              " + wide + "\n");
}

// Each character takes two cells, so 33 of them make 66 and pass the limit of 64, though their
// count alone would fit.
TEST_F(Console, RowMeasuresCellsOfWideCharacters) {
  std::string chinese;
  for (int i = 0; i < 33; ++i) {
    chinese += "\u6211";
  }
  PrintRow("File", chinese);
  EXPECT_EQ(out_.str(), "  File\n              " + chinese + "\n");
}

TEST_F(Console, WideLabelIsPrintedWholeOnItsLine) {
  PrintRow("Microsoft Edge", "removed");
  PrintRow("", "x");
  EXPECT_EQ(out_.str(), "  Microsoft Edge  removed\n              x\n");
}

// Labels are padded to 16 cells and followed by two spaces, so Model gets 13. A 65-cell detail
// moves to its own line, indented by five.
TEST_F(Console, CheckLines) {
  PrintCheck(false, "Runtime", "");
  PrintCheck(true, "Model", "ready");
  PrintWarn("A label of twenty ch", "short");
  PrintSkip("Deep", std::string(65, 'd'));
  EXPECT_EQ(out_.str(),
            "  \u2717  Runtime\n"
            "  \u2713  Model             ready\n"
            "  \u26a0  A label of twenty ch  short\n"
            "  \u25cb  Deep\n"
            "     " +
                std::string(65, 'd') + "\n");
}

TEST_F(Console, ErrorGoesToStandardErrorOnly) {
  PrintError(Error("boom"));
  EXPECT_EQ(err_.str(), "Error: boom\n");
  EXPECT_EQ(out_.str(), "");
}

// Padding is measured on the bare label: File is filled to ten cells inside the colour codes,
// whose bytes add no width.
TEST_F(Console, ColourWrapsStylesAndStillPadsLabels) {
  override_colour(true);
  EXPECT_EQ(OK("ok"), "\x1b[92mok\x1b[0m");
  EXPECT_EQ(Fail("x"), "\x1b[91mx\x1b[0m");
  EXPECT_EQ(Bold("b"), "\x1b[1mb\x1b[0m");
  PrintRow("File", "v");
  EXPECT_EQ(out_.str(), "  \x1b[94mFile      \x1b[0m  v\n");
  override_colour(false);
  EXPECT_EQ(Dim("plain"), "plain");
}

TEST(CompactPath, ShortensOnlyPathsUnderTheHomeFolder) {
#ifdef _WIN32
  const std::string home = "C:\\Users\\ann", sep = "\\", elsewhere = "D:\\x";
#else
  const std::string home = "/home/ann", sep = "/", elsewhere = "/tmp/x";
#endif
  testing::ScopedEnv home_variable(testing::kHomeVariable, home);
  EXPECT_EQ(CompactPath(home), "~");
  // Shown with forward slashes on every system.
  EXPECT_EQ(CompactPath(home + sep + "a" + sep + "b" + sep + "model.gguf"), "~/a/b/model.gguf");
  // A shared prefix is not enough: /home/annex/x is not under /home/ann. The next check shows that
  // letter case must match too.
  EXPECT_EQ(CompactPath(home + "ex" + sep + "x"), home + "ex" + sep + "x");
  EXPECT_EQ(CompactPath(ascii_upper(home) + sep + "x"), ascii_upper(home) + sep + "x");
  EXPECT_EQ(CompactPath(elsewhere), elsewhere);
  testing::ScopedEnv no_home(testing::kHomeVariable, std::nullopt);
  EXPECT_EQ(CompactPath(home + sep + "x"), home + sep + "x");
}

}  // namespace
}  // namespace kestrova::ui
