#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "util/paths.hpp"

namespace kestrova::platform {
namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

Error os_error(std::string_view operation, std::string_view path, int errnum) {
  std::string prefix(operation);
  prefix += ' ';
  prefix += path;
  return Error::from_errno(errnum, prefix);
}

}  // namespace

Result<File> File::open(const std::string& path, Mode mode, unsigned permissions) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::read:
      flags |= O_RDONLY;
      break;
    case Mode::read_regular:
      // Not blocking: opening a FIFO for reading would wait for a writer.
      flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
    case Mode::truncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
    case Mode::append:
      flags |= O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW;
      break;
    case Mode::create:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && mode == Mode::read_regular) {
      return fail(path + " is not a regular file");
    }
    return fail(os_error("open", path, errno));
  }
  File file(fd, path, true);
  if (mode == Mode::read_regular) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return fail(os_error("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(path + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return file;
}

Result<void> File::set_permissions(unsigned permissions) {
  if (::fchmod(fd_of(handle_), static_cast<mode_t>(permissions)) != 0) {
    return fail(os_error("chmod", path_, errno));
  }
  return {};
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(os_error("open", path, errno));
  }
  File file(fd, path, true);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return std::optional<FileLock>();
    }
    return fail(os_error("lock", path, errno));
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

File File::standard_input() {
  return File(STDIN_FILENO, "standard input", false);
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd_of(handle_), buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return fail(os_error("read", path_, errno));
    }
  }
}

void File::advise_sequential() {
  ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

Result<void> File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_of(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::close() {
  if (handle_ == kClosed) {
    return {};
  }
  int fd = fd_of(std::exchange(handle_, kClosed));
  if (!owned_) {
    return {};
  }
  // The descriptor is gone whatever close reports, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) {
    return fail(os_error("close", path_, errno));
  }
  return {};
}

InterruptibleStandardInput::InterruptibleStandardInput()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InterruptibleStandardInput::~InterruptibleStandardInput() {
  if (wake_ >= 0) {
    ::close(fd_of(wake_));
  }
}

Result<std::size_t> InterruptibleStandardInput::Read(char* buffer, std::size_t size) {
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd_of(wake_), POLLIN, 0}};
    int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::from_errno(errno, "poll standard input"));
    }
    if (wake_ >= 0 && fds[1].revents != 0) {
      return std::size_t{0};
    }
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR && errno != EAGAIN) {
      return fail(Error::from_errno(errno, "read standard input"));
    }
  }
}

void InterruptibleStandardInput::interrupt() {
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_of(wake_), &one, sizeof one);
  }
}

Result<File> reserve_frame_output() {
  int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames < 0) {
    return fail(Error::from_errno(errno, "dup standard output"));
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    int e = errno;
    ::close(frames);
    return fail(Error::from_errno(e, "redirect standard output"));
  }
  return File(frames, "standard output", true);
}

bool platformHostPathExecutable(const FileInfo& info, std::string_view) {
  return info.kind == FileKind::regular && info.executable;
}

Result<FileInfo> stat_path(const std::string& path, Links links) {
  struct stat st {};
  int rc = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return FileInfo{};
    }
    return fail(os_error(links == Links::follow ? "stat" : "lstat", path, errno));
  }
  FileInfo info;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::regular;
    info.executable = (st.st_mode & 0111) != 0;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::symlink;
  } else {
    info.kind = FileKind::other;
  }
  return info;
}

Result<void> append_to_file(const std::string& path, std::string_view line) {
  auto file = File::open(path, File::Mode::append, 0644);
  if (!file) {
    return fail(file.error());
  }
  const int fd = fd_of(file->handle_);
  std::string text;
  struct stat st {};
  char last = '\n';
  if (line.ends_with('\n') && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    // An earlier write was cut short (a full disk): end that line first.
    text.reserve(line.size() + 1);
    text.push_back('\n');
    text.append(line);
    line = text;
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return fail(os_error("write", path, errno));
  }
  if (static_cast<std::size_t>(n) < line.size()) {
    // A short write to a regular file means the space or the size limit ran out.
    return fail(os_error("write", path, ENOSPC));
  }
  return file->close();
}

Result<bool> remove_path(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) {
      return true;
    }
    if (errno == ENOENT) {
      return false;
    }
  }
  return fail(os_error("remove", path, errno));
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return fail(os_error("open", path, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) {
    return fail(os_error("read", path, e));
  }
  return names;
}

Result<void> rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::from_errno(errno, "rename " + from + " " + to));
  }
  return {};
}

Result<void> create_directories(const std::string& path) {
  std::string cleaned = clean_path(path);
  std::string partial;
  std::size_t pos = 0;
  while (pos <= cleaned.size()) {
    std::size_t next = cleaned.find('/', pos);
    if (next == std::string::npos) {
      next = cleaned.size();
    }
    partial = cleaned.substr(0, next);
    pos = next + 1;
    if (partial.empty()) {
      continue;  // the root of an absolute path
    }
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(os_error("mkdir", partial, errno));
    }
  }
  auto info = stat_path(cleaned);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind != FileKind::directory) {
    return fail(os_error("mkdir", cleaned, ENOTDIR));
  }
  return {};
}

Result<std::string> create_unique_directory(const std::string& parent, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        join_path({parent, std::string(prefix) + std::to_string(random() % 10000000000ULL)});
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    if (errno != EEXIST) {
      return fail(os_error("mkdir", path, errno));
    }
  }
  return fail("mkdir " + join_path({parent, std::string(prefix)}) + "*: too many attempts");
}

Result<void> replace_symlink(const std::string& target, const std::string& link) {
  std::random_device seed;
  const std::string temporary = link + ".tmp-" + std::to_string(seed());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    return fail(os_error("symlink", temporary, errno));
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(temporary.c_str());
    return fail(Error::from_errno(e, "rename " + temporary + " " + link));
  }
  return {};
}

Result<std::string> read_symlink(const std::string& link) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) {
    return fail(os_error("readlink", link, errno));
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<void> set_permissions(const std::string& path, unsigned permissions) {
  if (::chmod(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
    return fail(os_error("chmod", path, errno));
  }
  return {};
}

}  // namespace kestrova::platform
