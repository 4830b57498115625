// Child processes: started without a shell, standard streams on the null device,
// environment and working folder inherited, and never outliving this process (on
// Linux the child asks for SIGKILL when its parent dies; on Windows it joins a job
// object that kills it when the job handle closes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::platform {

class ChildProcess {
 public:
  struct Options {
    // Standard output (and standard error, unless `capture_errors` is false) go to one
    // pipe that read_output reads, instead of the null device.
    bool capture_output = false;
    bool capture_errors = true;
  };
  // Starts the executable at `path` (not searched for) with the arguments. The error
  // of a failed start says why ("fork/exec PATH: no such file or directory").
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     Options options);
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                     const std::vector<std::string>& args) {
    return start(path, args, Options{});
  }
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Ends the process at once (SIGKILL), with every process it started that is still
  // in its process group (Linux; each child leads a group of its own). Does nothing
  // once it has been reaped.
  void kill();

  // Blocks until the process exits and reaps it: no error for exit status 0, else an
  // error of kind process_exit ("exit status 2", "signal: killed") whose status() is
  // the exit status or 128 + the signal number. Call from one thread, once.
  Result<void> wait();

  // With captured output: reads standard output and error together until the process
  // closes them, keeping at most `limit` bytes (the rest is read and dropped).
  Result<std::string> read_output(std::size_t limit = 1 << 20);
  // With captured output: hands every piece that arrives to `sink` until the process
  // closes its output (for a long-lived child whose output must keep being drained).
  Result<void> stream_output(const std::function<void(std::string_view)>& sink);

 private:
  ChildProcess(int pid, std::intptr_t process, std::intptr_t output)
      : pid_(pid), process_(process), output_(output) {}
  int pid_;
  [[maybe_unused]] std::intptr_t process_ = -1;  // the process handle on Windows only
  std::intptr_t output_ = -1;  // the read end of the output pipe: a descriptor or a handle
  std::mutex mu_;
  bool reaped_ = false;
};

// Runs a program to its end with output captured: the output (at most 1 MiB) and how
// it ended (no error for exit status 0). The context's end kills it.
struct ProgramRun {
  Result<void> exit;
  std::string output;
};
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const Context& ctx, bool include_errors = true);

// Looks a program up as the system would to start it: a name without a separator is
// searched on PATH, a path is tested directly. Returns the path of an executable file.
Result<std::string> platformLookPath(const std::string& name);
// The same with `search_path` (the form of PATH) instead of this process's PATH.
Result<std::string> platformLookPathIn(const std::string& name, const std::string& search_path);

// The search path a program started by the desktop (a browser, and the native host it
// starts) can be relied on to have, whatever a shell's profile adds: on Linux the
// system folders "/usr/local/bin:/usr/bin:/bin"; on Windows, where programs inherit the
// user's PATH from the registry, this process's PATH.
std::string platformSystemSearchPath();

}  // namespace kestrova::platform
