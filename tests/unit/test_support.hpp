// Helpers shared by the tests: private temporary folders, environment overrides,
// running the kestrova executable, and the llama-server fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

// A private temporary folder, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a function when the scope ends, however it ends (a failed ASSERT returns early):
// for releasing and joining threads a test started.
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> run) : run_(std::move(run)) {}
  ~AtScopeEnd() { run_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  std::function<void()> run_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to completion with extra environment variables (a nullopt value
// removes the variable) and the given standard input; captures both outputs.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& input = {});

#ifdef _WIN32
// The kestrova.exe of this build: the one beside the test executable.
const std::string& kestrova_binary();
#define KESTROVA_BINARY (::kestrova::testing::kestrova_binary().c_str())
#else
// The kestrova executable of this build, and the source folder it was built from.
const char* kestrova_binary();
const char* source_folder();
#define KESTROVA_BINARY (::kestrova::testing::kestrova_binary())
#define KESTROVA_SOURCE_DIR (::kestrova::testing::source_folder())
#endif

// Runs the kestrova executable of this build.
ProcessResult run_kestrova(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env = {},
                           const std::string& input = {});

// The variables that place the data folder and the home folder, and the data folder
// the program uses under a data home ("<home>/kestrova"; on Windows "<home>\\Kestrova").
#ifdef _WIN32
inline constexpr char kDataHomeVariable[] = "LOCALAPPDATA";
inline constexpr char kHomeVariable[] = "USERPROFILE";
#else
inline constexpr char kDataHomeVariable[] = "XDG_DATA_HOME";
inline constexpr char kHomeVariable[] = "HOME";
#endif
std::string data_folder_under(const std::string& data_home);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// A file that starts with a GGUF header (version 3, one tensor; no metadata, or when
// `name` is given its architecture and general.name) and then `rest`: what Kestrova
// reads of a model file before a llama-server loads it.
void write_gguf(const std::string& path, std::string_view rest = "", std::string_view name = "");

// The real llama-server and tiny model of the test fixture. When they are not
// configured the calling test fails with a message saying how to provide them, or is
// skipped when KESTROVA_SKIP_LLAMA_TESTS=1 (never under CI).
struct LlamaFixture {
  std::string server;
  std::string model;
  std::string chat_model;  // empty when the fixture has none
};
std::optional<LlamaFixture> llama_fixture();

#define KESTROVA_REQUIRE_LLAMA(fixture_var)                         \
  auto fixture_var##_opt = ::kestrova::testing::llama_fixture();    \
  if (!fixture_var##_opt) {                                         \
    if (::kestrova::testing::llama_tests_skipped()) {               \
      GTEST_SKIP() << "KESTROVA_SKIP_LLAMA_TESTS=1";                \
    }                                                               \
    FAIL() << ::kestrova::testing::llama_fixture_missing_message(); \
  }                                                                 \
  const ::kestrova::testing::LlamaFixture& fixture_var = *fixture_var##_opt

bool llama_tests_skipped();
std::string llama_fixture_missing_message();

}  // namespace kestrova::testing

namespace kestrova::testing {

// A program running in the background with its standard output on a pipe; killed
// (SIGKILL) and reaped at the end of its scope if it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // Reads standard output until a line containing `text` arrives (or the limit passes
  // or the output ends); returns that line or an empty string.
  std::string wait_for_line(const std::string& text, std::chrono::milliseconds limit);
  // Sends a signal and waits (bounded) for the exit; returns the exit status, or
  // 128 + signal, or -1 if it did not end within the limit.
  int signal_and_wait(int signal_number, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int out_fd_ = -1;  // POSIX: the read end of the output pipe
  std::string buffered_;
  bool reaped_ = false;
  struct Native;  // Windows: the process handle and the output's reader thread
  std::unique_ptr<Native> native_;
};

// A program whose standard input and output are pipes that the test writes and reads
// (standard error: the test's on Linux, the null device on Windows); killed and reaped
// at the end of its scope if it still runs.
class PipedProcess {
 public:
  PipedProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes all of the data; false when the program's input is closed.
  bool write(std::string_view data);
  // Reads what the program wrote, blocking until some arrives; 0 at the end.
  std::size_t read(char* buffer, std::size_t size);
  void close_input();
  void close_output();
  // Closes the input and waits for the exit: the exit status, or 128 + signal.
  int finish();

 private:
  int pid_ = -1;
  std::intptr_t in_ = -1;       // a descriptor, or a handle on Windows
  std::intptr_t out_ = -1;      // likewise
  std::intptr_t process_ = -1;  // the process handle on Windows
};

// Waits until the process has ended (whoever its parent); false when it still runs
// after the limit.
bool wait_for_exit(int pid, std::chrono::milliseconds limit);
// The process ids whose parent is `pid`.
std::vector<int> child_pids(int pid);
// Whether a process runs (a zombie waiting to be reaped does not).
bool process_running(int pid);

}  // namespace kestrova::testing
