#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "platform/process.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

extern char** environ;

namespace kestrova::platform {
namespace {

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process.
// Every child is therefore forked by this one thread, which lives as long as the
// process does.
class Spawner {
 public:
  // Never destroyed: the forking thread must outlive every child anyway.
  static Spawner& instance() {
    static Spawner* const spawner = new Spawner();
    return *spawner;
  }

  template <class F>
  auto run(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() : thread_([this] { loop(); }) {}

  [[noreturn]] void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;  // last member: started after the rest exists
};

std::string exit_text(int status) {
  if (WIFEXITED(status)) {
    return strformat("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    return "signal: " + ascii_lower(name.substr(0, 1)) + name.substr(1);
  }
  return strformat("exit status %d", status);
}

struct StartResult {
  int pid = -1;
  int errnum = 0;
  int output_fd = -1;
};

// One function on purpose: everything the child runs between fork and exec must be
// async-signal-safe, so it is prepared before the fork and kept in view.
StartResult fork_exec(const std::string& path, const std::vector<std::string>& args,
                      bool capture_output, bool capture_errors) {
  // Everything the child needs is prepared here: after fork only async-signal-safe
  // calls are allowed.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(path);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    return {-1, errno};
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close(null_fd);
    return {-1, e};
  }
  int output[2] = {-1, -1};
  if (capture_output && pipe2(output, O_CLOEXEC) != 0) {
    int e = errno;
    close(null_fd);
    close(report[0]);
    close(report[1]);
    return {-1, e};
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);  // the parent died before the request took effect
    }
    // A group of its own, so that killing the child ends whatever it started too (a
    // script's own children would otherwise keep its output open).
    setpgid(0, 0);
    dup2(null_fd, 0);
    dup2(output[1] >= 0 ? output[1] : null_fd, 1);
    dup2(output[1] >= 0 && capture_errors ? output[1] : null_fd, 2);
    // Nothing else of this process (sockets, pipes, files) reaches the server.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), environ);
    int e = errno;
    [[maybe_unused]] ssize_t w = write(report[1], &e, sizeof e);
    _exit(127);
  }
  int fork_errno = errno;
  if (pid > 0) {
    setpgid(pid, pid);  // also here, so that the group exists before any kill
  }
  close(null_fd);
  close(report[1]);
  if (output[1] >= 0) {
    close(output[1]);
  }
  if (pid < 0) {
    close(report[0]);
    if (output[0] >= 0) {
      close(output[0]);
    }
    return {-1, fork_errno};
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof child_errno) {
    int status;
    waitpid(pid, &status, 0);
    if (output[0] >= 0) {
      close(output[0]);
    }
    return {-1, child_errno};
  }
  return {pid, 0, output[0]};
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          Options options) {
  StartResult started = Spawner::instance().run(
      [&] { return fork_exec(path, args, options.capture_output, options.capture_errors); });
  if (started.pid < 0) {
    return fail(Error::from_errno(started.errnum, "fork/exec " + path));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(started.pid, -1, started.output_fd));
}

Result<void> ChildProcess::stream_output(const std::function<void(std::string_view)>& sink) {
  if (output_ < 0) {
    return {};
  }
  const int output_fd = static_cast<int>(output_);
  char buffer[8192];
  while (true) {
    ssize_t n = read(output_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(Error::from_errno(errno, "read output"));
    }
    if (n == 0) {
      return {};
    }
    sink(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

namespace {

// Ends the child and every process of its group. Only called before the child is
// reaped: until then its id (and so its group's) cannot belong to anyone else.
void kill_group(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left the group
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (output_ >= 0) {
    close(static_cast<int>(output_));
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    kill_group(pid_);
    int status;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

void ChildProcess::kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) {
    kill_group(pid_);
  }
}

Result<void> ChildProcess::wait() {
  // Wait without reaping, so that Kill can never hit a recycled process id; reap under
  // the lock.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int status = 0;
  {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return fail(Error::process_exit(exit_text(status), code));
}

Result<std::string> platformLookPath(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  return platformLookPathIn(name, path_env == nullptr ? "" : path_env);
}

std::string platformSystemSearchPath() {
  return "/usr/local/bin:/usr/bin:/bin";
}

Result<std::string> platformLookPathIn(const std::string& name, const std::string& search_path) {
  auto executable_file = [](const std::string& candidate) {
    struct stat st {};
    return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable_file(name)) {
      return name;
    }
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) {
      return fail(Error(name + " is not executable"));
    }
    return fail(Error("exec: " + quote(name) + ": no such file", ErrorKind::not_found));
  }
  for (std::string_view dir : split(search_path, ":")) {
    std::string candidate = join_path({dir.empty() ? "." : dir, name});
    if (executable_file(candidate)) {
      return candidate;
    }
  }
  return fail(
      Error("exec: " + quote(name) + ": executable file not found in $PATH", ErrorKind::not_found));
}

}  // namespace kestrova::platform
