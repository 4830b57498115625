#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows_text.hpp"
#include "util/paths.hpp"

namespace kestrova::platform {
namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t handle_value(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

bool ends_with_exe(std::string_view path) {
  if (path.size() < 4) {
    return false;
  }
  std::string_view ext = path.substr(path.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' &&
         (ext[3] | 0x20) == 'e';
}

// Files are opened so that others may read, write, rename and delete them meanwhile,
// as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A FILETIME (100-nanosecond steps since 1601) as nanoseconds since the Unix epoch.
std::int64_t unix_ns(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  return ticks < kUnixEpochTicks ? 0 : static_cast<std::int64_t>((ticks - kUnixEpochTicks) * 100);
}

FileInfo info_from(DWORD attributes, std::int64_t size, std::string_view path,
                   const FILETIME& modified) {
  FileInfo info;
  info.modified_ns = unix_ns(modified);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = FileKind::symlink;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::directory;
  } else {
    info.kind = FileKind::regular;
    info.size = size;
    info.executable = ends_with_exe(path);
  }
  return info;
}

}  // namespace

Result<File> File::open(const std::string& path, Mode mode, unsigned) {
  DWORD access = 0;
  DWORD disposition = 0;
  switch (mode) {
    case Mode::read:
    case Mode::read_regular:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::truncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::append:
      access = FILE_APPEND_DATA | GENERIC_READ | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case Mode::create:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  HANDLE handle = CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Windows refuses to open a folder as "access denied"; say what it is, as Linux does.
    if (code == ERROR_ACCESS_DENIED) {
      DWORD attributes = GetFileAttributesW(widen(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fail(Error::from_errno(EISDIR, "open " + path));
      }
    }
    return fail(os_error("open", path, code));
  }
  File file(handle_value(handle), path, true);
  if (mode == Mode::read_regular) {
    // A link is opened as itself (the flag above), a pipe or device is no disk file.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return fail(path + " is not a regular file");
    }
  }
  return file;
}

Result<void> File::set_permissions(unsigned) {
  return {};  // Windows files carry no mode bits
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
  auto file = File::open(path, File::Mode::append);
  if (!file) {
    return fail(file.error());
  }
  OVERLAPPED whole{};
  if (LockFileEx(handle_of(file->handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &whole) == 0) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return std::optional<FileLock>();
    }
    return fail(os_error("lock", path, code));
  }
  return std::optional<FileLock>(FileLock(std::move(*file)));
}

File File::standard_input() {
  return File(handle_value(GetStdHandle(STD_INPUT_HANDLE)), "standard input", false);
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  DWORD n = 0;
  DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  if (ReadFile(handle_of(handle_), buffer, want, &n, nullptr) == 0) {
    DWORD code = GetLastError();
    // The writer of a pipe closed its end: the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      return std::size_t{0};
    }
    return fail(os_error("read", path_, code));
  }
  return static_cast<std::size_t>(n);
}

void File::advise_sequential() {}

Result<void> File::write_all(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = data.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(data.size());
    if (WriteFile(handle_of(handle_), data.data(), want, &n, nullptr) == 0) {
      return fail(os_error("write", path_, GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<void> File::close() {
  if (handle_ == kClosed) {
    return {};
  }
  HANDLE handle = handle_of(std::exchange(handle_, kClosed));
  if (!owned_) {
    return {};
  }
  if (CloseHandle(handle) == 0) {
    return fail(os_error("close", path_, GetLastError()));
  }
  return {};
}

// A read that waits on standard input (a pipe from the browser, which cannot be waited
// on together with an event) is ended by cancelling the reading thread's synchronous
// I/O. The reader publishes its thread handle before it reads; Interrupt marks the
// input as ended and cancels until the reader has left its read.
namespace {

struct StandardInputState {
  std::mutex mu;
  bool interrupted = false;
  HANDLE reader = nullptr;  // the reading thread while a read is in progress
};

}  // namespace

InterruptibleStandardInput::InterruptibleStandardInput()
    : wake_(reinterpret_cast<std::intptr_t>(new StandardInputState())) {}

InterruptibleStandardInput::~InterruptibleStandardInput() {
  delete reinterpret_cast<StandardInputState*>(wake_);
}

Result<std::size_t> InterruptibleStandardInput::Read(char* buffer, std::size_t size) {
  auto* state = reinterpret_cast<StandardInputState*>(wake_);
  HANDLE self = nullptr;
  {
    std::lock_guard lock(state->mu);
    if (state->interrupted) {
      return std::size_t{0};
    }
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    state->reader = self;
  }
  DWORD n = 0;
  DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &n, nullptr);
  DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  bool interrupted;
  {
    std::lock_guard lock(state->mu);
    state->reader = nullptr;
    interrupted = state->interrupted;
  }
  if (self != nullptr) {
    CloseHandle(self);
  }
  if (interrupted || code == ERROR_OPERATION_ABORTED || code == ERROR_BROKEN_PIPE ||
      code == ERROR_HANDLE_EOF) {
    return std::size_t{0};
  }
  if (!ok) {
    return fail(windows_error(code, "read standard input"));
  }
  return static_cast<std::size_t>(n);
}

void InterruptibleStandardInput::interrupt() {
  auto* state = reinterpret_cast<StandardInputState*>(wake_);
  std::unique_lock lock(state->mu);
  state->interrupted = true;
  // The reader may be between publishing its handle and entering ReadFile, where there
  // is nothing to cancel yet: try again until it has left (a window of instructions).
  for (int attempt = 0; state->reader != nullptr && attempt < 1000; ++attempt) {
    if (CancelSynchronousIo(state->reader) != 0) {
      break;
    }
    lock.unlock();
    Sleep(1);
    lock.lock();
  }
}

Result<File> reserve_frame_output() {
  HANDLE frames = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                      &frames, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    return fail(windows_error(GetLastError(), "dup standard output"));
  }
  // Frames are bytes: no text-mode translation on either side.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  // Whatever else writes to standard output (the C runtime, a library) lands on
  // standard error.
  std::fflush(stdout);
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0 ||
      SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE)) == 0) {
    CloseHandle(frames);
    return fail("redirect standard output: cannot point it at standard error");
  }
  return File(handle_value(frames), "standard output", true);
}

bool platformHostPathExecutable(const FileInfo& info, std::string_view path) {
  return info.kind == FileKind::regular && ends_with_exe(path);
}

Result<FileInfo> stat_path(const std::string& path, Links links) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data) == 0) {
    DWORD code = GetLastError();
    if (errno_of(code) == ENOENT) {
      return FileInfo{};
    }
    return fail(os_error(links == Links::follow ? "stat" : "lstat", path, code));
  }
  std::int64_t size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  if (links == Links::follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Follow the link: what the handle opened through it describes.
    HANDLE handle = CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (errno_of(code) == ENOENT) {
        return FileInfo{};
      }
      return fail(os_error("stat", path, code));
    }
    BY_HANDLE_FILE_INFORMATION target{};
    BOOL ok = GetFileInformationByHandle(handle, &target);
    DWORD code = GetLastError();
    CloseHandle(handle);
    if (ok == 0) {
      return fail(os_error("stat", path, code));
    }
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(target.nFileSizeHigh) << 32) |
                                     target.nFileSizeLow);
    return info_from(target.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT}, size, path,
                     target.ftLastWriteTime);
  }
  return info_from(data.dwFileAttributes, size, path, data.ftLastWriteTime);
}

Result<void> append_to_file(const std::string& path, std::string_view line) {
  auto file = File::open(path, File::Mode::append, 0644);
  if (!file) {
    return fail(file.error());
  }
  HANDLE handle = handle_of(file->handle_);
  std::string text;
  LARGE_INTEGER size{};
  if (line.ends_with('\n') && GetFileSizeEx(handle, &size) != 0 && size.QuadPart > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xffffffff);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = '\n';
    DWORD n = 0;
    if (ReadFile(handle, &last, 1, &n, &at) != 0 && n == 1 && last != '\n') {
      // An earlier write was cut short (a full disk): end that line first.
      text.reserve(line.size() + 1);
      text.push_back('\n');
      text.append(line);
      line = text;
    }
  }
  DWORD written = 0;
  if (WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0) {
    return fail(os_error("write", path, GetLastError()));
  }
  if (written < line.size()) {
    return fail(os_error("write", path, ERROR_DISK_FULL));
  }
  return file->close();
}

Result<bool> remove_path(const std::string& path) {
  std::wstring wide = widen(path);
  if (DeleteFileW(wide.c_str()) != 0) {
    return true;
  }
  DWORD code = GetLastError();
  if (errno_of(code) == ENOENT) {
    return false;
  }
  if (code == ERROR_ACCESS_DENIED) {
    // A folder (or a link to one) is removed as a folder.
    if (RemoveDirectoryW(wide.c_str()) != 0) {
      return true;
    }
    DWORD again = GetLastError();
    if (errno_of(again) == ENOENT) {
      return false;
    }
    if (again != ERROR_DIRECTORY) {
      code = again;
    }
  }
  return fail(os_error("remove", path, code));
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW(widen(join_path({path, "*"})).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    return fail(os_error("open", path, GetLastError()));
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(narrow(name));
    }
  } while (FindNextFileW(find, &entry) != 0);
  DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) {
    return fail(os_error("read", path, code));
  }
  return names;
}

Result<void> rename_path(const std::string& from, const std::string& to) {
  const std::wstring source = widen(from);
  const std::wstring target = widen(to);
  // Windows refuses to replace a file that another process is replacing or reading at
  // that instant (access denied, sharing violation), where POSIX replaces it whole. Such
  // a moment passes: the rename is tried again a few times, for at most half a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
      return {};
    }
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 50) {
      return fail(windows_error(code, "rename " + from + " " + to));
    }
    Sleep(10);
  }
}

Result<void> create_directories(const std::string& path) {
  std::string cleaned = clean_path(path);
  std::size_t pos = 0;
  while (pos <= cleaned.size()) {
    std::size_t next = cleaned.find_first_of("/\\", pos);
    if (next == std::string::npos) {
      next = cleaned.size();
    }
    std::string partial = cleaned.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == ':') {
      continue;  // the root of an absolute path, or a drive
    }
    if (CreateDirectoryW(widen(partial).c_str(), nullptr) == 0) {
      DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED) {
        return fail(os_error("mkdir", partial, code));
      }
    }
  }
  auto info = stat_path(cleaned);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind != FileKind::directory) {
    return fail(
        Error::from_errno(info->kind == FileKind::missing ? EACCES : ENOTDIR, "mkdir " + cleaned));
  }
  return {};
}

Result<std::string> create_unique_directory(const std::string& parent, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        join_path({parent, std::string(prefix) + std::to_string(random() % 10000000000ULL)});
    if (CreateDirectoryW(widen(path).c_str(), nullptr) != 0) {
      return path;
    }
    if (DWORD code = GetLastError(); code != ERROR_ALREADY_EXISTS) {
      return fail(os_error("mkdir", path, code));
    }
  }
  return fail("mkdir " + join_path({parent, std::string(prefix)}) + "*: too many attempts");
}

Result<void> replace_symlink(const std::string& target, const std::string& link) {
  std::random_device seed;
  const std::string temporary = link + ".tmp-" + std::to_string(seed());
  if (CreateSymbolicLinkW(widen(temporary).c_str(), widen(target).c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    return fail(os_error("symlink", temporary, GetLastError()));
  }
  if (auto renamed = rename_path(temporary, link); !renamed) {
    (void)remove_path(temporary);
    return renamed;
  }
  return {};
}

Result<std::string> read_symlink(const std::string& link) {
  // Runtime bundles for Windows are zip archives without links; reading one is not
  // needed here.
  return fail(Error::from_errno(ENOSYS, "readlink " + link));
}

Result<void> set_permissions(const std::string& path, unsigned) {
  // Windows files carry no mode bits; the file only has to exist.
  if (GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(os_error("chmod", path, GetLastError()));
  }
  return {};
}

}  // namespace kestrova::platform
