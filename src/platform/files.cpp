// The file operations that are the same on every system, built on the ones that are not.
#include <random>
#include <utility>

#include "platform/files.hpp"
#include "util/paths.hpp"

namespace kestrova::platform {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      path_(std::move(other.path_)),
      owned_(other.owned_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
    owned_ = other.owned_;
  }
  return *this;
}

File::~File() {
  (void)close();
}

namespace {

// The rest of an open file, of at most `limit` bytes in all (`path` names it in errors).
Result<std::string> read_all(File& file, const std::string& path, std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (true) {
    auto n = file.Read(buffer, sizeof buffer);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return text;
    }
    if (text.size() + *n > limit) {
      return fail("read " + path + ": file is larger than " + std::to_string(limit) + " bytes");
    }
    text.append(buffer, *n);
  }
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, std::size_t limit) {
  auto file = File::open(path, File::Mode::read);
  if (!file) {
    return fail(file.error());
  }
  return read_all(*file, path, limit);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  auto file = File::open(path, File::Mode::read_regular);
  if (!file) {
    return fail(file.error());
  }
  return read_all(*file, path, limit);
}

Result<void> write_file_atomically(const std::string& path, std::string_view data,
                                   unsigned permissions, std::string_view temp_suffix) {
  return write_file_atomically(
      path, [data](File& file) { return file.write_all(data); }, permissions, temp_suffix);
}

Result<void> write_file_atomically(const std::string& path,
                                   const std::function<Result<void>(File&)>& write,
                                   unsigned permissions, std::string_view temp_suffix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // A name of its own, created anew: a second writer, or a link left at a fixed name,
  // can never be written through.
  std::string temporary;
  Result<File> file = fail("no temporary file");
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + std::string(temp_suffix) + "-" + std::to_string(random() % 10000000000ULL);
    file = File::open(temporary, File::Mode::create, permissions);
    if (file || !file.error().is(ErrorKind::already_exists)) {
      break;
    }
  }
  if (!file) {
    return fail(file.error());
  }
  auto result = [&]() -> Result<void> {
    if (auto written = write(*file); !written) {
      return written;
    }
    // The mode asked for, whatever the umask took away.
    if (auto chmodded = file->set_permissions(permissions); !chmodded) {
      return chmodded;
    }
    if (auto closed = file->close(); !closed) {
      return closed;
    }
    return rename_path(temporary, path);
  }();
  if (!result) {
    (void)file->close();
    (void)remove_path(temporary);
  }
  return result;
}

Result<FileLock> FileLock::acquire(const std::string& path, const Context& ctx, Duration limit) {
  const auto give_up = Clock::now() + limit;
  Duration pause = std::chrono::milliseconds(2);
  while (true) {
    auto lock = try_acquire(path);
    if (!lock) {
      return fail(lock.error());
    }
    if (*lock) {
      return std::move(**lock);
    }
    if (Clock::now() >= give_up) {
      return fail(base_name(path) + " is locked by another Kestrova process; try again");
    }
    if (ctx.wait_until(std::min(Clock::now() + pause, give_up))) {
      return fail(*ctx.err());
    }
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(100));
  }
}

Result<void> remove_tree(const std::string& path) {
  auto info = stat_path(path, Links::no_follow);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind == FileKind::missing) {
    return {};
  }
  if (info->kind == FileKind::directory) {
    auto names = list_directory(path);
    if (!names) {
      return fail(names.error());
    }
    for (const std::string& name : *names) {
      if (auto removed = remove_tree(join_path({path, name})); !removed) {
        return removed;
      }
    }
  }
  auto removed = remove_path(path);
  if (!removed) {
    return fail(removed.error());
  }
  return {};
}

}  // namespace kestrova::platform
