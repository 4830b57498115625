// The native host's failure log: entry shape, cutting, rotation, and lines that a
// full disk cut short.
#include "nativehost/host_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace kestrova::nativehost {
namespace {

using testing::TempDir;

TEST(HostLog, EntriesAreOneBoundedLineOfValidText) {
  const std::string cjk = "字";  // three bytes
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // the entry after the stamp and its space, without the line feed
  };
  const Case cases[] = {
      {"plain", "model_loading", "model_loading"},
      {"line breaks and controls", "one\ntwo\r\nthree\tfour\x1b[0m\u2028five",
       "one two  three four [0m five"},
      {"invalid bytes", "caf\xe9!", "caf\uFFFD!"},
      {"just fits", std::string(kMaxLogEntryBytes, 'a'), std::string(kMaxLogEntryBytes, 'a')},
      {"one byte over", std::string(kMaxLogEntryBytes + 1, 'a'),
       std::string(kMaxLogEntryBytes, 'a') + "…"},
      // 170 characters of three bytes fit in 512; the 171st does not, and is not split.
      {"cut between characters",
       [&] {
         std::string m;
         for (int i = 0; i < 200; ++i)
           m += cjk;
         return m;
       }(),
       [&] {
         std::string m;
         for (int i = 0; i < 170; ++i)
           m += cjk;
         return m + "…";
       }()},
  };
  for (const Case& c : cases) {
    std::string line = format_log_entry("2026-12-15T10:00:00Z", c.message);
    EXPECT_EQ(line, "2026-12-15T10:00:00Z " + c.want + "\n") << c.name;
  }
  // A 33 KB subtitle echoed in a failure stays one short line.
  std::string huge = format_log_entry("t", std::string(33000, 'x') + "\n" + std::string(10, 'y'));
  EXPECT_EQ(split(huge, "\n").size(), 2u);
  EXPECT_LE(huge.size(), kMaxLogEntryBytes + 8);
}

TEST(HostLog, RotatesPastTheSizeKeepingOnePreviousFile) {
  TempDir dir;
  const std::string log = dir.file("logs/native-host.log");  // the folder is made on demand
  ASSERT_TRUE(append_log_entry(log, "t1", "first"));
  EXPECT_EQ(testing::read_file(log), "t1 first\n");
  testing::write_file(log, std::string(kLogRotateBytes - 1, 'o') + "\n");
  ASSERT_TRUE(append_log_entry(log, "t2", "second"));
  EXPECT_EQ(testing::read_file(log), "t2 second\n");
  EXPECT_EQ(testing::read_file(log + ".1").size(), static_cast<std::size_t>(kLogRotateBytes));
  // The next rotation replaces the previous file: never more than two.
  testing::write_file(log, std::string(kLogRotateBytes + 10, 'p'));
  ASSERT_TRUE(append_log_entry(log, "t3", "third"));
  EXPECT_EQ(testing::read_file(log), "t3 third\n");
  EXPECT_EQ(testing::read_file(log + ".1"), std::string(kLogRotateBytes + 10, 'p'));
}

TEST(HostLog, ALineThatAFullDiskCutShortDoesNotSwallowTheNext) {
  TempDir dir;
  const std::string log = dir.file("native-host.log");
  testing::write_file(log, "t1 whole\nt2 cut sh");
  ASSERT_TRUE(append_log_entry(log, "t3", "after"));
  EXPECT_EQ(testing::read_file(log), "t1 whole\nt2 cut sh\nt3 after\n");
  // A full device is reported, not ignored.
  auto full = platform::append_to_file("/dev/full", "t4 lost\n");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write /dev/full: no space left on device");
}

#ifndef _WIN32
// (Symbolic links need a privilege on Windows.)
TEST(HostLog, ALinkAtTheLogsNameIsNeverWrittenThrough) {
  TempDir dir;
  const std::string elsewhere = dir.file("elsewhere");
  testing::write_file(elsewhere, "precious\n");
  std::filesystem::create_directories(dir.file("logs"));
  std::filesystem::create_symlink(elsewhere, dir.file("logs/native-host.log"));
  auto appended = append_log_entry(dir.file("logs/native-host.log"), "t1", "entry");
  EXPECT_FALSE(appended);
  EXPECT_EQ(testing::read_file(elsewhere), "precious\n");
}
#endif

}  // namespace
}  // namespace kestrova::nativehost
