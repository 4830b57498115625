// Downloads into the data folder: a managed model file with resume, an optional
// progress line on the console and SHA-256 verification; and the general resumable
// transfer to a destination path that the runtime installer uses too.
//
// A transfer writes DEST.part and renames it to DEST when complete and verified; an
// interrupted transfer leaves DEST.part, which the next attempt resumes with a Range
// request. When the expected size is known, a transfer that ends short keeps DEST.part
// for the next attempt, one that ends long removes it, and both fail. A model is
// downloaded by one process at a time (a lock file beside it, "<file>.lock"): a
// second download of the same model is refused while the first runs.
// Redirects and the proxy variables are honoured; a connection must be made within 30
// seconds, and a transfer that receives nothing for 60 seconds gives up (keeping its
// .part file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "model/catalog.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::cmd {

// Limits of a transfer; tests shorten them.
struct DownloadLimits {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(60);
};

// Downloads and verifies the catalog entry's file unless a usable copy is present.
// `console` may be null: then nothing is printed. The context's end stops the transfer
// (the .part file stays for the next attempt).
Result<void> downloadModelEntry(const Context& ctx, std::ostream* console,
                                const model::Entry& entry, const DownloadLimits& limits = {});

// Checks a complete transfer (the .part file, by its path) before it is put in place.
using TransferCheck = std::function<Result<void>(const std::string& part)>;

// The resumable transfer of `url` to `destination` (size: expected final size, zero or
// negative when unknown), until it ends or the context does. When `check` is given, a
// complete file that fails it is removed and never put in place.
Result<void> downloadWithProgressTo(const Context& ctx, const std::string& destination,
                                    const std::string& url, std::int64_t size,
                                    std::ostream* console, const DownloadLimits& limits = {},
                                    const TransferCheck& check = {});

// "512 B", "291 KB", "364 MB", "1.1 GB" (powers of 1024).
std::string formatBytes(std::int64_t n);

// Counts the bytes that pass and draws the progress line at most every 150 ms.
class progressReader {
 public:
  progressReader(std::ostream* writer, std::int64_t total, std::int64_t current);
  // Counts a piece that has arrived; `finished` marks the end of the body (or a failed
  // read), which draws the line once more.
  void Read(std::size_t count, bool finished);
  void render();
  // Whether a progress line has been drawn (and not yet ended by a line end).
  bool drawn() const { return writer_ != nullptr && lastPrint_.has_value(); }

 private:
  std::ostream* writer_;
  std::int64_t total_;
  std::int64_t current_;
  Clock::time_point startedAt_;
  std::optional<Clock::time_point> lastPrint_;
  std::int64_t drawnAt_ = -1;  // the count the line was last drawn with
};

}  // namespace kestrova::cmd
