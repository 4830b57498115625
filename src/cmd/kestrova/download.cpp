#include "cmd/kestrova/download.hpp"

#include <cmath>
#include <ostream>

#include "cmd/kestrova/model_selection.hpp"
#include "platform/files.hpp"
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
  if (n < 1024) {
    return strformat("%lld B", static_cast<long long>(std::max<std::int64_t>(n, 0)));
  }
  if (n < kMiB) {
    return strformat("%lld KB", static_cast<long long>(n / 1024));
  }
  return strformat("%.0f MB", std::round(static_cast<double>(n) / static_cast<double>(kMiB)));
}

progressReader::progressReader(std::ostream* writer, std::int64_t total, std::int64_t current)
    : writer_(writer), total_(total), current_(current), startedAt_(Clock::now()) {}

void progressReader::Read(std::size_t count, bool finished) {
  current_ += static_cast<std::int64_t>(count);
  auto now = Clock::now();
  // The end draws the line once more only when it changed since it was last drawn.
  if (!lastPrint_ || now - *lastPrint_ >= 150ms ||
      (finished && current_ > 0 && current_ != drawnAt_)) {
    render();
    lastPrint_ = now;
    drawnAt_ = current_;
  }
}

void progressReader::render() {
  if (writer_ == nullptr) {
    return;
  }
  double fraction = 0;
  if (total_ >= 1) {
    fraction = std::min(1.0, static_cast<double>(current_) / static_cast<double>(total_));
  }
  constexpr int kBarCells = 26;
  int filled = static_cast<int>(fraction * kBarCells);
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) {
    bar += i < filled ? "\u2588" : "\u2591";
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - startedAt_).count();
  std::string speed;
  if (elapsed > 0.5) {
    speed = strformat("  %.1f MB/s", static_cast<double>(current_) / elapsed / 1024 / 1024);
  }
  if (total_ < 1) {
    *writer_ << "\r  " << formatBytes(current_) << speed;
  } else {
    *writer_ << strformat("\r  [%s] %5.1f%%  %s / %s%s", bar.c_str(), fraction * 100,
                          formatBytes(current_).c_str(), formatBytes(total_).c_str(),
                          speed.c_str());
  }
  writer_->flush();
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

// The size of a file, or -1 when it does not exist.
Result<std::int64_t> file_size(const std::string& path) {
  auto info = platform::StatPath(path, platform::Links::no_follow);
  if (!info) {
    return fail(info.error());
  }
  return info->kind == platform::FileKind::missing ? std::int64_t{-1} : info->size;
}

// The size of the part file to resume from; a link planted at its name is removed (never
// followed) and the transfer starts over.
Result<std::int64_t> part_size(const std::string& part) {
  auto info = platform::StatPath(part, platform::Links::no_follow);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind == platform::FileKind::missing) {
    return std::int64_t{-1};
  }
  if (info->kind == platform::FileKind::symlink) {
    if (auto removed = platform::RemovePath(part); !removed) {
      return fail(removed.error());
    }
    return std::int64_t{-1};
  }
  return info->size;  // anything else in the way is named when it is opened
}

// Renames a finished transfer into place once its size is the expected one (when
// known) and it passes the check: a short file stays as the part file to resume from,
// a long one or one that fails the check is removed.
Result<void> finish_transfer(const std::string& part, const std::string& destination,
                             std::int64_t size, const TransferCheck& check) {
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
      (void)platform::RemovePath(part);
      return fail(strformat("download of %s is larger than expected: %lld bytes instead of %lld",
                            destination.c_str(), static_cast<long long>(*got),
                            static_cast<long long>(size)));
    }
  }
  if (check) {
    if (auto checked = check(part); !checked) {
      // A complete file known to be wrong is of no use to a later attempt.
      (void)platform::RemovePath(part);
      return checked;
    }
  }
  return platform::RenamePath(part, destination);
}

}  // namespace

Result<void> downloadWithProgressTo(const Context& ctx, const std::string& destination,
                                    const std::string& url, std::int64_t size,
                                    std::ostream* console, const DownloadLimits& limits,
                                    const TransferCheck& check) {
  const std::string part = destination + ".part";
  auto existing = part_size(part);
  if (!existing) {
    return fail(existing.error());
  }
  std::int64_t offset = std::max<std::int64_t>(*existing, 0);
  if (size > 0 && offset == size) {
    return finish_transfer(part, destination, size, check);
  }
  if (size > 0 && offset > size) {
    // Longer than the whole file: it cannot be the start of it.
    if (auto removed = platform::RemovePath(part); !removed) {
      return fail(removed.error());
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
    platform::File file;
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
      auto opened = platform::File::Open(
          part, offset > 0 ? platform::File::Mode::append : platform::File::Mode::truncate);
      if (!opened) {
        return fail(opened.error());
      }
      file = std::move(*opened);
      progress.emplace(console, size, offset);
      return {};
    };
    auto on_data = [&](std::string_view data) -> Result<void> {
      auto written = file.WriteAll(data);
      progress->Read(data.size(), false);
      return written;
    };
    auto status = client.stream(ctx, request, on_response, on_data);
    if (restart) {
      offset = 0;
      continue;
    }
    if (progress) {
      progress->Read(0, true);
    }
    auto closed = file.Close();
    Result<void> outcome = !status   ? Result<void>(fail(status.error()))
                           : !closed ? closed
                                     : finish_transfer(part, destination, size, check);
    // A failure is reported on a line of its own, not after the progress bar.
    if (!outcome && progress && progress->drawn()) {
      *console << '\n' << std::flush;
    }
    return outcome;
  }
  return fail("server does not resume the download at byte " + std::to_string(asked));
}

Result<void> downloadModelEntry(const Context& ctx, std::ostream* console,
                                const model::Entry& catalog_entry, const DownloadLimits& limits) {
  auto managed = managedEntry(catalog_entry);
  if (!managed) {
    return fail(managed.error());
  }
  const model::Entry& entry = *managed;
  const std::string& path = entry.Path;
  auto already_there = [&] {
    if (!modelStateReady(checkManagedModel(entry).State)) {
      return false;
    }
    if (console != nullptr) {
      *console << ui::OK("\u2713 Model already downloaded") << '\n';
      *console << "  File: " << ui::CompactPath(path) << '\n';
    }
    return true;
  };
  if (already_there()) {
    return {};
  }
  if (trim_space(entry.URL).empty()) {
    return fail("model " + quote(entry.Name) + " is not available for download");
  }
  if (auto made = platform::CreateDirectories(dir_name(path)); !made) {
    return made;
  }
  // One download of a model at a time, across processes (the extension's host and a
  // terminal): a second one would write into the same part file.
  auto lock = platform::FileLock::TryAcquire(path + ".lock");
  if (!lock) {
    return fail(lock.error());
  }
  if (!*lock) {
    return fail("model " + quote(entry.Name) +
                " is being downloaded by another Kestrova process; try again when it has finished");
  }
  if (already_there()) {  // finished by another process just now
    return {};
  }
  // What is at the name is not usable: it goes (a link is removed, never followed).
  if (auto removed = platform::RemovePath(path); !removed) {
    return fail(removed.error());
  }
  if (console != nullptr) {
    *console << "  Downloading " << ui::Bold(catalog_entry.Path) << "  "
             << ui::Dim("(" + formatBytes(entry.SizeBytes) + ")") << '\n';
  }
  // The file is checked while it is still the part file: only a verified model is ever
  // put in place, so no other process can see a file that turns out to be wrong.
  bool verifying = false;
  TransferCheck verify = [&](const std::string& part) -> Result<void> {
    if (entry.SHA256.empty()) {
      return {};
    }
    if (console != nullptr) {
      *console << "\n  Verifying checksum..." << std::flush;
      verifying = true;
    }
    model::Entry downloaded = entry;
    downloaded.Path = part;
    if (model::Check(downloaded).State != "verified") {
      return fail("checksum mismatch for model " + quote(entry.Name) +
                  " \u2014 file removed, please try again");
    }
    return {};
  };
  auto transferred =
      downloadWithProgressTo(ctx, path, entry.URL, entry.SizeBytes, console, limits, verify);
  if (console != nullptr) {
    if (verifying && transferred) {
      *console << ' ' << ui::OK("\u2713 ok");
    }
    *console << '\n';
  }
  return transferred;
}

}  // namespace kestrova::cmd
