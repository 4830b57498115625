// The Windows side of the platform layer, run under wine: data folders, files, child
// processes, the browser registration in the registry, and the interruptible standard
// input.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/registration.hpp"
#include "util/context.hpp"
#include "util/paths.hpp"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

// A scratch folder under the system's temporary folder, removed afterwards.
class Scratch {
 public:
  Scratch() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring wide(temp);
    // Each wide character becomes one char, which suits a temporary folder whose path is plain
    // ASCII.
    std::string parent(wide.begin(), wide.end());
    auto made = create_unique_directory(parent, "kestrova-test-");
    EXPECT_TRUE(made.has_value());
    path_ = made.value_or(parent);
  }
  ~Scratch() { (void)remove_tree(path_); }
  // Joins a name, or several levels such as "a/b/c", to the folder without creating anything.
  std::string operator/(std::string_view name) const { return join_path({path_, name}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Read and copied before the variable is changed, because the pointer from getenv may not
    // outlast the call to _putenv_s.
    if (const char* old = std::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    _putenv_s(name, value);
  }
  // On Windows, _putenv_s with an empty value removes the variable, so one that was unset before
  // is unset again.
  ~ScopedEnv() { _putenv_s(name_, had_ ? old_.c_str() : ""); }

 private:
  // Keeps the pointer and not a copy, so the name must outlive the guard; the string literals used
  // here do.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Gives the full path in the system folder, so the program that runs does not depend on PATH.
std::string system_program(const char* name) {
  wchar_t folder[MAX_PATH] = {};
  GetSystemDirectoryW(folder, MAX_PATH);
  std::wstring wide(folder);
  return join_path({std::string(wide.begin(), wide.end()), name});
}

TEST(WindowsPlatform, DataFolderFollowsLocalAppDataThenTheProfile) {
  {
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local");
    EXPECT_EQ(platformAppDataDir(), "C:\\Users\\ana\\AppData\\Local\\Kestrova");
  }
  {
    // The empty value removes the variable, which forces the fallback: AppData\Local is then built
    // below USERPROFILE and gives the same folder as before.
    ScopedEnv local("LOCALAPPDATA", "");
    ScopedEnv profile("USERPROFILE", "C:\\Users\\ana");
    EXPECT_EQ(platformAppDataDir(), "C:\\Users\\ana\\AppData\\Local\\Kestrova");
    EXPECT_EQ(platformHomeDir(), "C:\\Users\\ana");
  }
  // An explicit home is used as it stands; neither variable plays a part.
  EXPECT_EQ(platformAppDataDirForHome("D:\\home"), "D:\\home\\AppData\\Local\\Kestrova");
  // The two spellings differ in case alone, in the drive, the folders and the file name.
  EXPECT_TRUE(platformSamePath("C:/Users/Ana/x.json", "c:/users/ana/X.JSON"));
}

TEST(WindowsPlatform, ExecutablePathAndMachineFacts) {
  auto path = platformExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_TRUE(path->ends_with("kestrova_tests.exe")) << *path;
  MachineFacts facts = platformMachineFacts();
  EXPECT_EQ(facts.os, "windows");
  EXPECT_EQ(facts.architecture, "amd64");
  EXPECT_FALSE(facts.logicalProcessors.empty());
  EXPECT_EQ(facts.gpu_query_tool, "nvidia-smi.exe");
  auto port = platformFreeLoopbackPort();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GT(*port, 0);
}

TEST(WindowsFiles, WriteReadAppendListAndRemove) {
  Scratch scratch;
  // None of the three levels exists yet, so a single call has to create them all.
  const std::string nested = scratch / "a/b/c";
  ASSERT_TRUE(create_directories(nested).has_value());
  const std::string file = join_path({nested, "settings.json"});
  ASSERT_TRUE(write_file_atomically(file, "{\"a\":1}").has_value());
  ASSERT_TRUE(write_file_atomically(file, "{\"a\":2}").has_value());  // replaces
  EXPECT_EQ(read_whole_file(file).value_or(""), "{\"a\":2}");
  auto info = stat_path(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, FileKind::regular);
  // {"a":2} is seven bytes; a leftover from the first write or a translated line ending would
  // change the count.
  EXPECT_EQ(info->size, 7);
  EXPECT_FALSE(info->executable);
  EXPECT_EQ(stat_path(nested)->kind, FileKind::directory);
  // A missing path is a normal answer with its own kind, not an error, so callers must look at the
  // kind.
  EXPECT_EQ(stat_path(scratch / "nothing")->kind, FileKind::missing);

  // A line cut short by a full disk is ended before the next one.
  const std::string log = scratch / "host.log";
  {
    // The inner block closes this handle before append_to_file opens the same file.
    auto opened = File::open(log, File::Mode::truncate);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->write_all("first\nsecond, cut").has_value());
  }
  // The file ends in "cut" with no newline, so one is put in before "third"; without it the two
  // lines would run together.
  ASSERT_TRUE(append_to_file(log, "third\n").has_value());
  EXPECT_EQ(read_whole_file(log).value_or(""), "first\nsecond, cut\nthird\n");

  auto names = list_directory(nested);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"settings.json"});
  // The value tells whether something was removed. The fallbacks are the opposite of what is
  // expected, false here and true on the next line, so an error fails the test as well.
  EXPECT_TRUE(remove_path(file).value_or(false));
  EXPECT_FALSE(remove_path(file).value_or(true));
  ASSERT_TRUE(remove_tree(scratch / "a").has_value());
  EXPECT_EQ(stat_path(scratch / "a")->kind, FileKind::missing);
}

TEST(WindowsFiles, FailuresNameTheFileAndTheReason) {
  Scratch scratch;
  auto missing = File::open(scratch / "missing.txt", File::Mode::read);
  ASSERT_FALSE(missing.has_value());
  // The reason has a fixed lower-case wording, not the system's own text, so messages read the
  // same on each platform. Code should test the kind, checked next, and not the words.
  EXPECT_EQ(missing.error().message(),
            "open " + (scratch / "missing.txt") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  ASSERT_TRUE(write_file_atomically(scratch / "x", "1").has_value());
  // Create mode insists on a new file; truncate mode, used for the log above, has no such rule.
  auto exists = File::open(scratch / "x", File::Mode::create);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "open " + (scratch / "x") + ": file exists");
}

TEST(WindowsFiles, ProgramsAreExeFiles) {
  Scratch scratch;
  // Both files hold the same two bytes, so the name alone decides: the .exe ending makes a
  // program, in capitals too.
  ASSERT_TRUE(write_file_atomically(scratch / "llama-server.EXE", "MZ").has_value());
  ASSERT_TRUE(write_file_atomically(scratch / "llama-server", "MZ").has_value());
  auto exe = stat_path(scratch / "llama-server.EXE");
  auto plain = stat_path(scratch / "llama-server");
  EXPECT_TRUE(exe->executable);
  EXPECT_TRUE(platformHostPathExecutable(*exe, scratch / "llama-server.EXE"));
  EXPECT_FALSE(plain->executable);
  EXPECT_FALSE(platformHostPathExecutable(*plain, scratch / "llama-server"));
}

TEST(WindowsProcess, RunsAProgramWithItsArgumentsAndExitStatus) {
  const std::string cmd = system_program("cmd.exe");
  ProgramRun echoed = run_program(cmd, {"/c", "echo", "two words"}, Context::background());
  ASSERT_TRUE(echoed.exit.has_value()) << echoed.exit.error().message();
  // Searched for and not compared whole, since echo adds a line ending and may print the quotes
  // placed around the argument.
  EXPECT_NE(echoed.output.find("two words"), std::string::npos) << echoed.output;

  ProgramRun failed = run_program(cmd, {"/c", "exit", "3"}, Context::background());
  // A non-zero status is returned as an error of its own kind, which separates a program that ran
  // and failed from one that could not start.
  ASSERT_FALSE(failed.exit.has_value());
  EXPECT_EQ(failed.exit.error().message(), "exit status 3");
  EXPECT_TRUE(failed.exit.error().is(ErrorKind::process_exit));

  auto missing = ChildProcess::start("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "fork/exec C:\\no\\such\\program.exe: no such file or directory");

  // Asked for without an ending, it must still find cmd.exe. The check takes the last seven
  // characters, the length of that name, and ignores case.
  auto found = platformLookPath("cmd");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(platformSamePath(found->substr(found->size() - 7), "cmd.exe")) << *found;
}

TEST(WindowsProcess, TheContextEndingKillsTheProgram) {
  // `serve` runs until it is stopped.
  auto self = platformExecutablePath();
  ASSERT_TRUE(self.has_value());
  // The program is expected in the same folder as the test executable.
  const std::string kestrova = join_path({dir_name(*self), "kestrova.exe"});
  Context ctx = Context::background().with_cancel();
  // The context is captured by copy. Cancelling the copy must reach the one handed to run_program,
  // so copies share their state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(500ms);  // lets the server start
    ctx.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  ProgramRun run = run_program(kestrova, {"serve", "--fake-backend", "--port", "0"}, ctx);
  // Joined before the checks, since a thread still joinable when destroyed would end the whole
  // test program.
  canceller.join();
  EXPECT_FALSE(run.exit.has_value());
  // Cancelling comes after half a second; the wide margin allows for a slow machine while still
  // catching a server that was not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(WindowsRegistration, RegistersReadsAndRemovesUnderTheCurrentUser) {
  // The process number keeps runs at the same time from sharing a registry key, and keeps the test
  // away from a real registration.
  const std::string host = "kestrova_test_" + std::to_string(GetCurrentProcessId());
  EXPECT_EQ(platformBrowserRegistryRoot("chrome"),
            "Software\\Google\\Chrome\\NativeMessagingHosts");
  EXPECT_EQ(platformBrowserRegistryRoot("edge"), "Software\\Microsoft\\Edge\\NativeMessagingHosts");
  EXPECT_EQ(platformBrowserRegistryRoot("chromium"), "Software\\Chromium\\NativeMessagingHosts");
  for (std::string browser : {"chrome", "edge"}) {
    // Two layers: the outer value says that the registry could be read, the inner one whether a
    // manifest is registered. Absence is not an error.
    EXPECT_FALSE(platformRegisteredManifest(browser, host).value().has_value());
    ASSERT_TRUE(platformRegisterNativeHost(browser, host, "C:\\data\\one.json").has_value());
    // Registering again replaces the path without a removal in between.
    ASSERT_TRUE(platformRegisterNativeHost(browser, host, "C:\\data\\two.json").has_value());
    EXPECT_EQ(platformRegisteredManifest(browser, host).value().value_or(""), "C:\\data\\two.json");
    EXPECT_TRUE(platformRemoveNativeHost(browser, host).value_or(false));
    EXPECT_FALSE(platformRemoveNativeHost(browser, host).value_or(true));
    EXPECT_FALSE(platformRegisteredManifest(browser, host).value().has_value());
  }
}

TEST(WindowsStandardInput, InterruptEndsAWaitingRead) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  HANDLE original = GetStdHandle(STD_INPUT_HANDLE);
  // Standard input is swapped before the reader below is made, so that it works on the pipe.
  SetStdHandle(STD_INPUT_HANDLE, read_end);
  {
    InterruptibleStandardInput input;
    DWORD written = 0;
    // The three bytes satisfy the first read. The write end then stays open, so the second read
    // gets neither data nor an end of input, and interrupt() is what ends it.
    WriteFile(write_end, "abc", 3, &written, nullptr);
    char buffer[16];
    EXPECT_EQ(input.Read(buffer, sizeof buffer).value_or(0), 3u);
    std::thread interrupter([&input] {
      std::this_thread::sleep_for(200ms);  // the read below is waiting by then
      input.interrupt();
    });
    auto started = std::chrono::steady_clock::now();
    auto ended = input.Read(buffer, sizeof buffer);
    // Comes before the ASSERT, which returns from the test on failure and would otherwise destroy
    // a running thread.
    interrupter.join();
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    // An interruption looks like the end of input, zero bytes and no error, so a reading loop can
    // finish in the ordinary way.
    EXPECT_EQ(*ended, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(input.Read(buffer, sizeof buffer).value_or(1), 0u);  // and stays ended
  }
  // The block above has ended, so the reader is gone before standard input is put back and the
  // pipe is closed.
  SetStdHandle(STD_INPUT_HANDLE, original);
  CloseHandle(write_end);
  CloseHandle(read_end);
}

}  // namespace
}  // namespace kestrova::platform
