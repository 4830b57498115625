// The helpers that start and watch processes, the POSIX way (Linux only).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace kestrova::testing {

namespace {

// The argument and environment arrays of a program to spawn: this process's
// environment with the overrides applied (a nullopt value removes a variable).
struct SpawnArguments {
  // Starts from the current environment, applies env on top, then builds the null-terminated
  // pointer arrays that posix_spawn expects. The pointers lead into this object's own strings, so
  // it must stay alive and unmoved until the spawn call returns.
  SpawnArguments(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
      size_t eq = entry.find('=');
      if (eq != std::string::npos) {
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    for (const auto& [name, value] : env) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    for (const auto& [name, value] : merged) {
      env_strings.push_back(name + "=" + value);
    }
    arg_strings = args;
    // Pointers are taken only after env_strings has its final size, since growth could move the
    // strings and leave them dangling.
    for (std::string& s : env_strings) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    for (std::string& a : arg_strings) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
  }
  std::vector<std::string> env_strings;
  std::vector<std::string> arg_strings;
  std::vector<char*> envp;
  std::vector<char*> argv;
};

}  // namespace

// Spawns the program with a pipe on each standard stream, serves all three from one poll loop, and
// reaps it once both outputs have ended. There is no time limit, so a program that never ends
// holds the caller here. A failed spawn leaves status at -1.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& input) {
  SpawnArguments spawn_args(argv, env);
  std::vector<char*>& envp = spawn_args.envp;
  std::vector<char*>& c_args = spawn_args.argv;

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child, apart from the copies that dup2 makes
  // on 0, 1 and 2, which do not inherit the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  int rc = posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: an output pipe reports its end only when no write end
  // is open, and the loop below waits for that.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  // Feed the input and drain both outputs together, so no pipe can fill up.
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With nothing to send, closing at once lets the program read the end of its input immediately.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  std::string* sinks[2] = {&result.out, &result.err};
  int fds[2] = {out_pipe[0], err_pipe[0]};
  // Only the outputs keep the loop going; input still unsent when both have ended is dropped.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[3];
    int n = 0;
    for (int fd : fds) {
      if (fd >= 0) {
        polls[n++] = {fd, POLLIN, 0};
      }
    }
    if (in_fd >= 0) {
      polls[n++] = {in_fd, POLLOUT, 0};
    }
    poll(polls, static_cast<nfds_t>(n), -1);
    for (int k = 0; k < n; ++k) {
      // Tests for any event rather than POLLIN alone, because a closed pipe can report just
      // POLLHUP, and the read that returns 0 is what closes the descriptor.
      if (polls[k].revents == 0) {
        continue;
      }
      if (polls[k].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        }
        // Closing after the last byte tells the program its input is complete; a failed write also
        // ends the feeding.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        if (polls[k].fd == fds[s]) {
          char buf[65536];
          ssize_t r = read(fds[s], buf, sizeof buf);
          if (r > 0) {
            sinks[s]->append(buf, static_cast<size_t>(r));
          } else {
            close(fds[s]);
            fds[s] = -1;
          }
        }
      }
    }
  }
  if (in_fd >= 0) {
    close(in_fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kestrova::testing

namespace kestrova::testing {

namespace {

// The command run so that the kernel kills it if the test process dies without its
// clean-up (a crash, a sanitizer's abort): otherwise it could outlive the test and keep
// the test runner's output pipe open.
std::vector<std::string> dying_with_the_test(const std::vector<std::string>& argv) {
  static const std::string setpriv = "/usr/bin/setpriv";
  // Where setpriv is not available the command runs unchanged, without this protection.
  if (argv.empty() || ::access(setpriv.c_str(), X_OK) != 0) {
    return argv;
  }
  std::vector<std::string> wrapped = argv;
  if (wrapped[0] == setpriv) {
    // After setpriv's own change of user, which would clear an earlier setting.
    wrapped.insert(wrapped.begin() + 1, {"--pdeathsig", "KILL"});
  } else {
    // For example, /bin/sleep 5 becomes /usr/bin/setpriv --pdeathsig KILL /bin/sleep 5. setpriv
    // replaces itself with the program, so the spawned pid is the program's own.
    wrapped.insert(wrapped.begin(), {setpriv, "--pdeathsig", "KILL"});
  }
  return wrapped;
}

}  // namespace

struct BackgroundProcess::Native {};

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  SpawnArguments spawn_args(dying_with_the_test(argv), env);
  std::vector<char*>& envp = spawn_args.envp;
  std::vector<char*>& c_args = spawn_args.argv;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // An empty standard input keeps the program from reading the test's own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&pid_, c_args[0], &actions, nullptr, c_args.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_fd_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
  }
}

std::string BackgroundProcess::wait_for_line(const std::string& text,
                                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t newline;
    // Lines already buffered are searched before more is read. Lines that do not match are
    // discarded, and text after the match stays for the next call, so calls must ask for lines in
    // the order they are printed.
    while ((newline = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }
    // The remaining time is worked out anew on each round, so steady output without a match cannot
    // extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return "";
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return "";
    }
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      return "";
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int BackgroundProcess::signal_and_wait(int signal_number, std::chrono::milliseconds limit) {
  ::kill(pid_, signal_number);
  // Waiting here first keeps the wait bounded, which a plain waitpid would not be. It does not
  // reap the process, so waitpid is still needed for the status.
  if (!wait_for_exit(pid_, limit)) {
    return -1;
  }
  int status;
  if (waitpid(pid_, &status, 0) != pid_) {
    return -1;
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

PipedProcess::PipedProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
  SpawnArguments spawn_args(argv, env);
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0) {
    return;
  }
  // If the second pipe fails the first is closed, and pid_ stays -1, so started() is false.
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  pid_t pid;
  if (posix_spawn(&pid, spawn_args.argv[0], &actions, nullptr, spawn_args.argv.data(),
                  spawn_args.envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Keeping these ends open would hide the program's exit: reads would never see the end of
  // output, and writes would not fail once its input is closed.
  close(to[0]);
  close(from[1]);
  in_ = to[1];
  out_ = from[0];
}

PipedProcess::~PipedProcess() {
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  close_output();
}

bool PipedProcess::write(std::string_view data) {
  while (!data.empty()) {
    // A pipe may take only part of the data, so the loop drops what was accepted and sends the
    // rest; an interrupted call is retried.
    ssize_t n = ::write(static_cast<int>(in_), data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t PipedProcess::read(char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(out_), buffer, size);
  } while (n < 0 && errno == EINTR);
  // A read error is returned as 0, the same as the end of output.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PipedProcess::close_input() {
  if (in_ >= 0) {
    close(static_cast<int>(in_));
    in_ = -1;
  }
}

void PipedProcess::close_output() {
  if (out_ >= 0) {
    close(static_cast<int>(out_));
    out_ = -1;
  }
}

int PipedProcess::finish() {
  // Closing the input first lets a program that reads to the end of its input finish; the wait
  // that follows has no limit.
  close_input();
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
    return -1;
  }
  // Marks the process as reaped, so the destructor does not signal a reused pid and a second
  // finish returns -1.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_exit(int pid, std::chrono::milliseconds limit) {
  // A process descriptor becomes readable when the process ends, whoever its parent.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ESRCH;  // already gone
  }
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

std::vector<int> child_pids(int pid) {
  std::vector<int> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return children;
  }
  while (dirent* entry = readdir(proc)) {
    std::string name = entry->d_name;
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string stat = read_file("/proc/" + name + "/stat");
    // The command name sits in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. In "12 (a) b) S 7" the text two characters on is "S
    // 7": state S, parent 7.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) {
      children.push_back(std::stoi(name));
    }
  }
  closedir(proc);
  return children;
}

bool process_running(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  // A process that is gone gives an empty text, so no parenthesis is found and the answer is
  // false.
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] != 'Z';
}

}  // namespace kestrova::testing
