/*
 * Answers questions about the Linux host from environment variables, a few files under /etc, /proc
 * and the home folder, and system calls. Most functions stand alone and keep nothing between
 * calls. Stop handling is the exception: one function changes the signal mask, and a later one
 * waits for the same signals through a descriptor, so the mask has to be in place first. That wait
 * also watches a second descriptor, which the context's callback writes to from whichever thread
 * ends the context.
 */
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::platform {
namespace {

// Folds unset and empty into one empty string, for callers here that treat both alike;
// platformGetEnv keeps them apart.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::optional<std::string> platformGetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::vector<std::string> platformArguments(int argc, char** argv) {
  // With argc 3 this copies argv[1] and argv[2]. With argc 0 the range starts and ends at argv, so
  // nothing is read.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string platformHomeDir() {
  return env("HOME");
}

std::string platformAppDataDir() {
  if (std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) {
    return join_path({xdg, "kestrova"});
  }
  if (std::string home = platformHomeDir(); !home.empty()) {
    return join_path({home, ".local", "share", "kestrova"});
  }
  return ".";
}

std::string platformAppDataDirForHome(std::string_view home) {
  return join_path({home, ".local", "share", "kestrova"});
}

bool platformStdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

namespace {

// Whether a line of a shell or environment file sets the variable ("NAME=...",
// "export NAME=...", "NAME DEFAULT=..." as pam_env writes it).
bool sets_variable(std::string_view line, std::string_view name) {
  line = trim_space(line);
  if (line.starts_with("export ")) {
    line = trim_space(line.substr(7));
  }
  // The size test keeps the index below inside the line. For the name KEY, "export KEY=1" passes,
  // while "KEY_OLD=1" matches the prefix but fails on the '_' that follows it.
  if (!line.starts_with(name) || line.size() == name.size()) {
    return false;
  }
  const char next = line[name.size()];
  return next == '=' || next == ' ' || next == '\t';
}

bool file_sets_variable(const std::string& path, std::string_view name) {
  // A file that cannot be read counts as not setting the variable, so the search simply moves on
  // to the next one.
  auto text = read_regular_file(path, 1 << 20);
  if (!text) {
    return false;
  }
  for (std::string_view line : split(*text, "\n")) {
    if (sets_variable(line, name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool platformBrowserEnvironmentHas(std::string_view name, const std::string& home) {
  // An empty name counts as present, and no file is read for it.
  if (name.empty()) {
    return true;
  }
  std::vector<std::string> files{"/etc/environment", join_path({home, ".pam_environment"}),
                                 join_path({home, ".profile"})};
  const std::string folder = join_path({home, ".config", "environment.d"});
  // If the folder cannot be listed, the three fixed files are still searched. Order does not
  // affect the answer, since one match anywhere is enough.
  if (auto names = list_directory(folder)) {
    for (const std::string& entry : *names) {
      if (entry.ends_with(".conf")) {
        files.push_back(join_path({folder, entry}));
      }
    }
  }
  for (const std::string& file : files) {
    if (file_sets_variable(file, name)) {
      return true;
    }
  }
  return false;
}

std::string platformBrowserEnvironmentHint(std::string_view name) {
  return "put " + std::string(name) +
         "=your-key in ~/.config/environment.d/kestrova.conf, then log in again";
}

bool platformStdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

std::size_t platformRaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1024;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    // The change is made on a copy, so a refused setrlimit leaves the limit still in force to be
    // returned. With a soft limit of 1024 and a hard one of 4096, the result is 4096 on success
    // and 1024 otherwise.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  // An unlimited value is reported as 1048576, a finite number that callers can calculate with.
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

void platformReleaseFreeMemory() {
  malloc_trim(0);
}

bool platformStderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

MachineFacts platformMachineFacts() {
  MachineFacts facts;
  facts.os = "linux";
#if defined(__aarch64__)
  facts.architecture = "arm64";
#else
  facts.architecture = "amd64";
#endif
  if (std::FILE* info = std::fopen("/proc/cpuinfo", "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, info) != nullptr) {
      std::string_view text(line);
      // The first match is enough, as the entry is repeated for each processor. Where the kernel
      // lists no such entry, the name stays empty.
      if (text.starts_with("model name")) {
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
          facts.cpu = std::string(trim_space(text.substr(colon + 1)));
        }
        break;
      }
    }
    std::fclose(info);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) {
    facts.logicalProcessors = std::to_string(online);
  }
  facts.gpu_query_tool = "nvidia-smi";
  return facts;
}

bool platformColourEnabled() {
  // An empty variable counts as unset; a non-empty NO_COLOR always wins.
  if (!env("NO_COLOR").empty()) {
    return false;
  }
  // A value of "0" does not switch colour off; it falls through to the TERM and terminal checks.
  if (std::string force = env("CLICOLOR_FORCE"); !force.empty() && force != "0") {
    return true;
  }
  if (env("TERM") == "dumb") {
    return false;
  }
  return platformStdoutIsTerminal();
}

Result<std::string> platformExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    return fail(Error::from_errno(errno, "locate executable"));
  }
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

std::string platformLocalTimeRFC3339(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    return std::string(stamp) + "Z";
  }
  // The sign is taken before the offset is made positive, so the division and remainder work on a
  // positive number: -12600 seconds gives '-', 3 hours and 30 minutes, "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return std::string(stamp) + strformat("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
}

Result<int> platformFreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(Error::from_errno(errno, "listen tcp 127.0.0.1:0"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then overwrites addr with the chosen port, which
  // stays readable after the socket is closed.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    close(fd);
    return fail(Error::from_errno(e, "listen tcp 127.0.0.1:0"));
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool platformSamePath(std::string_view a, std::string_view b) {
  return a == b;
}

namespace {

// Blocking and waiting share this set. A signal that is waited for but not blocked would still
// take its default action and end the process.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void platformIgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  // An ignored signal stays ignored across exec, so programs started afterwards inherit this.
  sigaction(SIGPIPE, &action, nullptr);
}

void platformBlockStopSignals() {
  sigset_t set = stop_signals();
  // New threads inherit the mask of the thread that creates them; one started earlier could still
  // receive the signal unblocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool platformWaitForStopSignal(const Context& ctx) {
  // The wake-up descriptor is shared with the context's callback, which may still be
  // running on another thread when this function returns.
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    // Copying is forbidden so that two objects never close the same descriptor number.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
      if (fd >= 0) {
        close(fd);
      }
    }
  };
  sigset_t set = stop_signals();
  Descriptor signals{signalfd(-1, &set, SFD_CLOEXEC)};
  auto wake = std::make_shared<Descriptor>();
  wake->fd = eventfd(0, EFD_CLOEXEC);
  if (signals.fd < 0 || wake->fd < 0) {
    // Without the descriptors, wait for a signal alone; the context cannot end it.
    int signal_number = 0;
    // sigwait returns an error number on failure, so it is repeated until it has taken a signal.
    while (sigwait(&set, &signal_number) != 0) {
    }
    return true;
  }
  // The lambda holds its own reference to the descriptor, so a late write cannot reach a closed or
  // reused number. Nothing reads the eventfd, so it stays readable once written, and an end that
  // comes before poll is not lost.
  Subscription on_end = ctx.on_done([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake->fd, &one, sizeof one);
  });
  while (true) {
    pollfd fds[2] = {{signals.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      continue;  // interrupted
    }
    // Signals are checked first: if one arrives together with the end of the context, the result
    // is true.
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      // Reading takes the signal off the pending set. After a failed read the loop goes on to
      // check the context and then polls again.
      if (read(signals.fd, &info, sizeof info) == sizeof info) {
        return true;
      }
    }
    if (fds[1].revents != 0) {
      return false;
    }
  }
}

}  // namespace kestrova::platform
