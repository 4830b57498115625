#include "cmd/kestrova/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "cmd/kestrova/model_selection.hpp"
#include "runtime/version.hpp"
#include "ui/console.hpp"
#include "util/http_client.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using namespace std::chrono_literals;

std::string formatBytes(std::int64_t n) {
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kGiB = 1 << 30;
  if (n >= kGiB) {
    return strformat("%.1f GB", static_cast<double>(n) / static_cast<double>(kGiB));
  }
  if (n < kMiB) {
    return strformat("%lld KB", static_cast<long long>(n / 1024));
  }
  return strformat("%.0f MB", std::round(static_cast<double>(n) / static_cast<double>(kMiB)));
}

progressReader::progressReader(std::ostream* w, std::int64_t t, std::int64_t c)
    : writer(w), total(t), current(c), startedAt(Clock::now()) {}

void progressReader::Read(std::size_t count, bool finished) {
  current += static_cast<std::int64_t>(count);
  auto now = Clock::now();
  if (!lastPrint || now - *lastPrint >= 150ms || (finished && current > 0)) {
    render();
    lastPrint = now;
  }
}

void progressReader::render() {
  if (writer == nullptr) {
    return;
  }
  double fraction = 0;
  if (total >= 1) {
    fraction = std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
  }
  constexpr int kBarCells = 26;
  int filled = static_cast<int>(fraction * kBarCells);
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) {
    bar += i < filled ? "\u2588" : "\u2591";
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - startedAt).count();
  std::string speed;
  if (elapsed > 0.5) {
    speed = strformat("  %.1f MB/s", static_cast<double>(current) / elapsed / 1024 / 1024);
  }
  if (total < 1) {
    *writer << "\r  " << formatBytes(current) << speed;
  } else {
    *writer << strformat("\r  [%s] %5.1f%%  %s / %s%s", bar.c_str(), fraction * 100,
                         formatBytes(current).c_str(), formatBytes(total).c_str(), speed.c_str());
  }
  writer->flush();
}

namespace {

// The start of a "bytes START-END/TOTAL" range, or -1.
std::int64_t range_start(const std::string& content_range) {
  std::string_view v = trim_space(content_range);
  if (!v.starts_with("bytes ")) {
    return -1;
  }
  v.remove_prefix(6);
  std::int64_t start = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    start = start * 10 + (v[i] - '0');
  }
  return i > 0 && i < v.size() && v[i] == '-' ? start : -1;
}

class PartFile {
 public:
  ~PartFile() { (void)close(); }
  Result<void> open(const std::string& file_path, bool append) {
    (void)close();
    path_ = file_path;
    fd_ =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) {
      return fail(Error::from_errno(errno, "open " + path_));
    }
    return {};
  }
  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail(Error::from_errno(errno, "write " + path_));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<void> close() {
    if (fd_ < 0) {
      return {};
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      return fail(Error::from_errno(errno, "close " + path_));
    }
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
};

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::from_errno(errno, "rename " + from + " " + to));
  }
  return {};
}

// The size of a file, or -1 when it does not exist.
Result<std::int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return static_cast<std::int64_t>(st.st_size);
  }
  if (errno == ENOENT) {
    return std::int64_t{-1};
  }
  return fail(Error::from_errno(errno, "stat " + path));
}

Result<void> remove_file(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno, "remove " + path));
  }
  return {};
}

// Renames a finished transfer into place once its size is the expected one (when
// known): a short file stays as the part file to resume from, a long one is removed.
Result<void> finish_transfer(const std::string& part, const std::string& destination,
                             std::int64_t size) {
  if (size > 0) {
    auto got = file_size(part);
    if (!got) {
      return fail(got.error());
    }
    if (*got < size) {
      return fail(
          strformat("download of %s ended early: %lld of %lld bytes received; run the "
                    "download again to resume",
                    destination.c_str(), static_cast<long long>(std::max<std::int64_t>(*got, 0)),
                    static_cast<long long>(size)));
    }
    if (*got > size) {
      (void)remove_file(part);
      return fail(strformat("download of %s is larger than expected: %lld bytes instead of %lld",
                            destination.c_str(), static_cast<long long>(*got),
                            static_cast<long long>(size)));
    }
  }
  return rename_file(part, destination);
}

}  // namespace

Result<void> downloadWithProgressTo(const std::string& destination, const std::string& url,
                                    std::int64_t size, std::ostream* console,
                                    const DownloadLimits& limits) {
  const std::string part = destination + ".part";
  auto existing = file_size(part);
  if (!existing) {
    return fail(existing.error());
  }
  std::int64_t offset = std::max<std::int64_t>(*existing, 0);
  if (size > 0 && offset == size) {
    return rename_file(part, destination);
  }
  if (size > 0 && offset > size) {
    // Longer than the whole file: it cannot be the start of it.
    if (auto removed = remove_file(part); !removed) {
      return removed;
    }
    offset = 0;
  }
  const std::int64_t asked = offset;
  HttpClient client(HttpClientOptions{.connect_timeout = limits.connect_timeout,
                                      .stall_timeout = limits.stall_timeout,
                                      .follow_redirects = true,
                                      .use_proxy_environment = true});
  // A 206 answer that does not continue where the part file ends is not appended:
  // the transfer starts over from the first byte, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpRequest request{
        "GET", url, {{"User-Agent", "kestrova/" + std::string(runtime::HelperVersion)}}, ""};
    if (offset > 0) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    }
    PartFile file;
    std::optional<progressReader> progress;
    bool restart = false;
    const Error restart_marker("range does not continue the partial file");
    auto on_response = [&](int status, const HttpHeaders& headers) -> Result<void> {
      if (status == 200) {
        offset = 0;
      } else if (status == 206) {
        std::string range;
        for (const auto& [name, value] : headers) {
          if (ascii_lower(name) == "content-range") {
            range = value;
          }
        }
        if (range_start(range) != offset) {
          restart = true;
          return fail(restart_marker);
        }
      } else {
        return fail("server returned HTTP " + std::to_string(status));
      }
      if (auto opened = file.open(part, offset > 0); !opened) {
        return opened;
      }
      progress.emplace(console, size, offset);
      return {};
    };
    auto on_data = [&](std::string_view data) -> Result<void> {
      auto written = file.write(data);
      progress->Read(data.size(), false);
      return written;
    };
    auto status = client.stream(Context::background(), request, on_response, on_data);
    if (restart) {
      offset = 0;
      continue;
    }
    if (progress) {
      progress->Read(0, true);
    }
    auto closed = file.close();
    Result<void> outcome = !status   ? Result<void>(fail(status.error()))
                           : !closed ? closed
                                     : finish_transfer(part, destination, size);
    // A failure is reported on a line of its own, not after the progress bar.
    if (!outcome && progress && progress->drawn()) {
      *console << '\n' << std::flush;
    }
    return outcome;
  }
  return fail("server does not resume the download at byte " + std::to_string(asked));
}

Result<void> downloadModelEntry(std::ostream* console, const model::Entry& catalog_entry,
                                const DownloadLimits& limits) {
  auto managed = managedEntry(catalog_entry);
  if (!managed) {
    return fail(managed.error());
  }
  const model::Entry& entry = *managed;
  const std::string& path = entry.Path;
  model::Status present = checkManagedModel(entry);
  if (modelStateReady(present.State)) {
    if (console != nullptr) {
      *console << ui::OK("\u2713 Model already downloaded") << '\n';
      *console << "  File: " << ui::CompactPath(path) << '\n';
    }
    return {};
  }
  if (trim_space(entry.URL).empty()) {
    return fail("model " + quote(entry.Name) + " is not available for download");
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_name(path), ec);
  if (ec) {
    return fail(Error::from_errno(ec.value(), "mkdir " + dir_name(path)));
  }
  if (auto removed = remove_file(path); !removed) {
    return removed;
  }
  if (console != nullptr) {
    *console << "  Downloading " << ui::Bold(catalog_entry.Path) << "  "
             << ui::Dim("(" + formatBytes(entry.SizeBytes) + ")") << '\n';
  }
  if (auto transferred = downloadWithProgressTo(path, entry.URL, entry.SizeBytes, console, limits);
      !transferred) {
    return transferred;
  }
  if (console != nullptr) {
    *console << '\n';
  }
  if (!entry.SHA256.empty()) {
    if (console != nullptr) {
      *console << "  Verifying checksum..." << std::flush;
    }
    if (model::Check(entry).State != "verified") {
      std::remove(path.c_str());
      return fail(" checksum mismatch \u2014 file removed, please try again");
    }
    if (console != nullptr) {
      *console << ' ' << ui::OK("\u2713 ok") << '\n';
    }
  }
  return {};
}

}  // namespace kestrova::cmd
