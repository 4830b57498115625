// Resumable downloads to a file: the transfer that models and runtime archives share.
//
// A transfer writes DEST.part and renames it to DEST when it is complete and passes
// its check; an interrupted transfer leaves DEST.part, which the next attempt resumes
// with a Range request (a server that does not continue where the file ends is asked
// once for the whole file). When the expected size is known, a transfer that ends
// short keeps DEST.part for the next attempt, one that ends long removes it, and both
// fail. A link planted at the .part name is removed, never written through. Redirects
// and the proxy variables are honoured; a connection must be made within 30 seconds,
// and a transfer that receives nothing for 60 seconds gives up (keeping its .part).
// The context's end stops a transfer (the .part stays). Nothing is printed: progress
// goes to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"

namespace kestrova::transfer {

// Limits of a transfer; tests shorten them.
struct Limits {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(60);
};

// Where a transfer stands: bytes in the file so far (a resumed part counts), the
// expected total (0 when unknown), and whether the body has ended.
struct Progress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool finished = false;
};

// Checks a complete transfer (the .part file, by its path) before it is put in place.
using Check = std::function<Result<void>(const std::string& part)>;

struct Options {
  Limits limits;
  std::string user_agent;
  // Sent with every request of the transfer (an Authorization header goes to the
  // first server only, never to one that a redirect leads to on another host).
  HttpHeaders headers;
  // Called on the transferring thread as data arrives (and once with `finished`).
  std::function<void(const Progress&)> progress;
  // When given, a complete file that fails it is removed and never put in place.
  Check check;
};

// The resumable transfer of `url` to `destination` (size: the expected final size, zero
// or negative when unknown).
Result<void> download(const Context& ctx, const std::string& destination, const std::string& url,
                      std::int64_t size, const Options& options);

}  // namespace kestrova::transfer
