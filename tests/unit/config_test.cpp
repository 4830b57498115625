/*
 * Checks the XDG form of the data folder: XDG_DATA_HOME first, then HOME, then the current folder,
 * with the log and runtime paths built on the result. ScopedEnv sets the variables for each block.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace kestrova::config {
namespace {

using testing::ScopedEnv;

TEST(DataFolder, FollowsXdgDataHomeThenHomeThenCurrentFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(AppDataDir(), "/data/kestrova");
    EXPECT_EQ(NativeHostLogPath(), "/data/kestrova/logs/native-host.log");
    EXPECT_EQ(RuntimeDir(), "/data/kestrova/runtime");
  }
  {
    // An empty variable is passed over just like an unset one.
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
  // A home made only of blanks is treated as none, so XDG_DATA_HOME applies again.
  EXPECT_EQ(AppDataDirForHome("   "), AppDataDir());
  EXPECT_EQ(AppDataDirForHome(""), "/data/kestrova");
}

TEST(DataFolder, ComputingPathsCreatesNothing) {
  testing::TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path());
  EXPECT_EQ(LogDir(), dir.path() + "/kestrova/logs");
  // Asking for the log folder must not create it or its parent.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/kestrova"));
}

}  // namespace
}  // namespace kestrova::config
