/*
 * Checks how the data folder, and the log and runtime folders inside it, are worked out from
 * environment variables. Each block sets the variables through ScopedEnv and then compares the
 * computed paths. The fallback order and separators differ by platform, so one of two sets of
 * tests is compiled; the last test runs on both.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"
#include "util/paths.hpp"

namespace kestrova::config {
namespace {

using testing::ScopedEnv;

#ifdef _WIN32
TEST(DataFolder, FollowsLocalAppDataThenUserProfileThenCurrentFolder) {
  {
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local");
    ScopedEnv profile("USERPROFILE", "C:\\Users\\ann");
    EXPECT_EQ(AppDataDir(), "C:\\Users\\ann\\AppData\\Local\\Kestrova");
    EXPECT_EQ(NativeHostLogPath(),
              "C:\\Users\\ann\\AppData\\Local\\Kestrova\\logs\\native-host.log");
    EXPECT_EQ(RuntimeDir(), "C:\\Users\\ann\\AppData\\Local\\Kestrova\\runtime");
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", "C:\\Users\\ann");
    EXPECT_EQ(AppDataDir(), "C:\\Users\\ann\\AppData\\Local\\Kestrova");
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    // With neither variable the data folder is ".", and the paths below it come without a leading
    // dot: "logs".
    EXPECT_EQ(AppDataDir(), ".");
    EXPECT_EQ(LogDir(), "logs");
    EXPECT_EQ(NativeHostLogPath(), "logs\\native-host.log");
  }
}

TEST(DataFolder, HomeOverrideIgnoresLocalAppData) {
  ScopedEnv local("LOCALAPPDATA", "D:\\data");
  EXPECT_EQ(AppDataDirForHome("C:\\Users\\bob"), "C:\\Users\\bob\\AppData\\Local\\Kestrova");
  // A home of blanks or an empty one counts as not given, so the usual lookup applies.
  EXPECT_EQ(AppDataDirForHome("   "), AppDataDir());
  EXPECT_EQ(AppDataDirForHome(""), "D:\\data\\Kestrova");
}
#else
TEST(DataFolder, FollowsXdgDataHomeThenHomeThenCurrentFolder) {
  {
    // The closing slash must not be doubled in the joined path.
    ScopedEnv xdg("XDG_DATA_HOME", "/data/");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(AppDataDir(), "/data/kestrova");
    EXPECT_EQ(NativeHostLogPath(), "/data/kestrova/logs/native-host.log");
    EXPECT_EQ(RuntimeDir(), "/data/kestrova/runtime");
  }
  {
    // An empty variable counts as unset and the lookup goes on to HOME.
    ScopedEnv xdg("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(AppDataDir(), "/home/ann/.local/share/kestrova");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    EXPECT_EQ(AppDataDir(), ".");
    EXPECT_EQ(LogDir(), "logs");
    EXPECT_EQ(NativeHostLogPath(), "logs/native-host.log");
  }
}

TEST(DataFolder, HomeOverrideIgnoresXdgDataHome) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(AppDataDirForHome("/home/bob"), "/home/bob/.local/share/kestrova");
  EXPECT_EQ(AppDataDirForHome("   "), AppDataDir());
  EXPECT_EQ(AppDataDirForHome(""), "/data/kestrova");
}

#endif

TEST(DataFolder, ComputingPathsCreatesNothing) {
  testing::TempDir dir;
  ScopedEnv data_home(testing::kDataHomeVariable, dir.path());
  // The helper names hide which variable and folder layout the platform uses.
  const std::string folder = testing::data_folder_under(dir.path());
  EXPECT_EQ(LogDir(), join_path({folder, "logs"}));
  // LogDir() only computes a path; whoever writes there has to create the folder.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace kestrova::config
