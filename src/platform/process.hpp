// Child processes: started without a shell, standard streams on the null device,
// environment and working folder inherited, and never outliving this process (on
// Linux the child asks for SIGKILL when its parent dies; on Windows it joins a job
// object that kills it when the job handle closes).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kestrova::platform {

class ChildProcess {
 public:
  // Starts the executable at `path` (not searched for) with the arguments. The error
  // of a failed start says why ("fork/exec PATH: no such file or directory").
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                                     const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Ends the process at once (SIGKILL). Does nothing once it has been reaped.
  void Kill();

  // Blocks until the process exits and reaps it: no error for exit status 0, else an
  // error of kind process_exit ("exit status 2", "signal: killed") whose status() is
  // the exit status or 128 + the signal number. Call from one thread, once.
  Result<void> Wait();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

// Looks a program up as the system would to start it: a name without a separator is
// searched on PATH, a path is tested directly. Returns the path of an executable file.
Result<std::string> platformLookPath(const std::string& name);

}  // namespace kestrova::platform
