// Files and folders: what the rest of the program needs of the file system, with the
// operating system's failures turned into errors that name the file ("open PATH: no
// such file or directory", kind not_found for a missing file). Paths are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::platform {

// An open file (a descriptor on Linux, a handle on Windows), closed when destroyed.
// Move-only. Reads and writes retry interrupted calls.
class File {
 public:
  // Files opened for writing are never reached through a symbolic link at their name
  // (a link planted in the data folder must not redirect a write elsewhere).
  enum class Mode {
    read,          // an existing file, for reading
    read_regular,  // an existing regular file, for reading: a link, a FIFO or a
                   // device is refused at once ("PATH is not a regular file")
    truncate,      // created or emptied, for writing
    append,        // created if missing, every write at the end (reads allowed)
    create,        // created; fails when anything (a link included) is already there
  };
  // Opens `path`; a file that has to be created gets `permissions` (where modes apply).
  static Result<File> open(const std::string& path, Mode mode, unsigned permissions = 0644);
  // Standard input and the descriptor that native messaging frames go to (see
  // reserve_frame_output); neither is closed by the object.
  static File standard_input();

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != kClosed; }
  const std::string& path() const { return path_; }

  // Reads up to `size` bytes; 0 means the end of the file.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Tells the system that the file will be read from start to end (a hint).
  void advise_sequential();
  // Writes all of `data`.
  Result<void> write_all(std::string_view data);
  // Sets the open file's permission bits (where modes apply): the file itself, never
  // whatever a path names by then.
  Result<void> set_permissions(unsigned permissions);
  // Closes the file, reporting a failed close (the last chance to learn of a failed
  // write on some file systems).
  Result<void> close();

 private:
  friend Result<File> reserve_frame_output();
  friend Result<void> append_to_file(const std::string& path, std::string_view line);
  friend class FileLock;
  static constexpr std::intptr_t kClosed = -1;
  File(std::intptr_t handle, std::string path, bool owned)
      : handle_(handle), path_(std::move(path)), owned_(owned) {}

  std::intptr_t handle_ = kClosed;
  std::string path_;
  bool owned_ = true;
};

// Standard input, read so that another thread can interrupt a read that waits for
// data: after Interrupt(), a waiting Read and every later one report the end of the
// input. Not closed by the object.
class InterruptibleStandardInput {
 public:
  InterruptibleStandardInput();
  ~InterruptibleStandardInput();
  InterruptibleStandardInput(const InterruptibleStandardInput&) = delete;
  InterruptibleStandardInput& operator=(const InterruptibleStandardInput&) = delete;

  Result<std::size_t> Read(char* buffer, std::size_t size);
  void interrupt();

 private:
  std::intptr_t wake_ = -1;  // an eventfd on Linux, an event handle on Windows
};

// Gives native messaging frames an output of their own and points standard output at
// standard error, so that nothing but frames can reach the browser (a library or a
// stray print lands on standard error). On Windows both streams are also switched to
// binary mode. Call once, before any other thread writes to standard output.
Result<File> reserve_frame_output();

enum class FileKind { missing, regular, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::missing;
  std::int64_t size = 0;
  bool executable = false;  // a regular file with an execute permission bit (".exe" on Windows)
  // When its content last changed, in nanoseconds since the Unix epoch (0: unknown).
  std::int64_t modified_ns = 0;
};

enum class Links { follow, no_follow };

// Whether a file can be started as a program: a regular file with an execute permission
// bit on Linux; on Windows a name whose extension is ".exe" in any case.
bool platformHostPathExecutable(const FileInfo& info, std::string_view path);

// What is at `path`; a missing path is FileKind::missing, not an error.
Result<FileInfo> stat_path(const std::string& path, Links links = Links::follow);

// Reads a whole file of at most `limit` bytes (a larger file is an error).
Result<std::string> read_whole_file(const std::string& path, std::size_t limit = 64 << 20);
// The same for a file Kestrova keeps itself: only a regular file is read (a link, a
// FIFO that would block, a device are refused); a missing file is not_found.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit = 1 << 20);

// Writes `data` to `path` so that the file is never seen half-written: the data goes
// to a temporary file of its own beside it (`path` + `temp_suffix` + "-" + random
// digits, created anew, never through a link), which is then renamed over `path`. Two
// writers at once never share a temporary file: the last rename wins, whole. The
// temporary file is removed when anything fails.
Result<void> write_file_atomically(const std::string& path, std::string_view data,
                                   unsigned permissions = 0644,
                                   std::string_view temp_suffix = ".tmp");
// The same with the data written by `write`, piece by piece, into the temporary file.
Result<void> write_file_atomically(const std::string& path,
                                   const std::function<Result<void>(File&)>& write,
                                   unsigned permissions = 0644,
                                   std::string_view temp_suffix = ".tmp");

// An exclusive lock that processes take on a lock file, held until the object goes (or
// the process ends, however it ends). The file is created if missing, never through a
// link, and left in place.
class FileLock {
 public:
  // The lock, or nullopt at once when another holder has it.
  static Result<std::optional<FileLock>> try_acquire(const std::string& path);
  // The lock once the holder lets it go, asked for again after pauses that grow to
  // 100 ms (no system call waits for a file lock with a time limit); fails when `limit`
  // passes first ("NAME is locked by another Kestrova process") or the context ends.
  // For locks held for moments, around the read and rewrite of a small file.
  static Result<FileLock> acquire(const std::string& path, const Context& ctx, Duration limit);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;  // closing it releases the lock
};

// Appends `line` with one write call (so that concurrent writers never interleave
// within a line), creating the file with 0644 if it is missing. A line (text ending in
// a line feed) never runs on from one that a full disk cut short: when the file does
// not end with a line feed, one is written first.
Result<void> append_to_file(const std::string& path, std::string_view line);

// The names in a folder ("." and ".." left out), in no particular order.
Result<std::vector<std::string>> list_directory(const std::string& path);

// Deletes a file or an empty folder; returns whether something was deleted (a
// missing path is not an error).
Result<bool> remove_path(const std::string& path);
// Deletes a folder with everything in it; a missing path is not an error.
Result<void> remove_tree(const std::string& path);
// Renames, replacing the target (a file, or an empty folder).
Result<void> rename_path(const std::string& from, const std::string& to);
// Creates a folder and its missing parents (0755 where modes apply).
Result<void> create_directories(const std::string& path);
// A new, empty folder inside `parent` whose name is `prefix` followed by random digits.
Result<std::string> create_unique_directory(const std::string& parent, std::string_view prefix);

// Symbolic links. replace_symlink points `link` at `target`, replacing whatever entry is
// there in one step (a link made under a temporary name is renamed over it).
Result<void> replace_symlink(const std::string& target, const std::string& link);
Result<std::string> read_symlink(const std::string& link);

// Sets the permission bits (where modes apply).
Result<void> set_permissions(const std::string& path, unsigned permissions);

}  // namespace kestrova::platform
