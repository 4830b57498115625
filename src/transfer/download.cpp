#include "transfer/download.hpp"

#include <algorithm>
#include <optional>

#include "platform/files.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace kestrova::transfer {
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

// The whole file's size a response announces: a 206's Content-Range total ("bytes
// 100-199/1000"), a 200's Content-Length; -1 when it says none.
std::int64_t announced_total(int status, const HttpHeaders& headers) {
  std::string_view text;
  for (const auto& [name, value] : headers) {
    const std::string lower = ascii_lower(name);
    if ((status == 206 && lower == "content-range") ||
        (status == 200 && lower == "content-length")) {
      text = value;
    }
  }
  if (status == 206) {
    const std::size_t slash = text.rfind('/');
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  text = trim_space(text);
  if (text.empty() || text.size() > 18) {
    return -1;
  }
  std::int64_t total = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return -1;
    }
    total = total * 10 + (c - '0');
  }
  return total;
}

// The size of a file, or -1 when it does not exist.
Result<std::int64_t> file_size(const std::string& path) {
  auto info = platform::stat_path(path, platform::Links::no_follow);
  if (!info) {
    return fail(info.error());
  }
  return info->kind == platform::FileKind::missing ? std::int64_t{-1} : info->size;
}

// The size of the part file to resume from; a link planted at its name is removed (never
// followed) and the transfer starts over.
Result<std::int64_t> part_size(const std::string& part) {
  auto info = platform::stat_path(part, platform::Links::no_follow);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind == platform::FileKind::missing) {
    return std::int64_t{-1};
  }
  if (info->kind == platform::FileKind::symlink) {
    if (auto removed = platform::remove_path(part); !removed) {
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
                             std::int64_t size, const Check& check) {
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
      (void)platform::remove_path(part);
      return fail(strformat("download of %s is larger than expected: %lld bytes instead of %lld",
                            destination.c_str(), static_cast<long long>(*got),
                            static_cast<long long>(size)));
    }
  }
  if (check) {
    if (auto checked = check(part); !checked) {
      // A complete file known to be wrong is of no use to a later attempt.
      (void)platform::remove_path(part);
      return checked;
    }
  }
  return platform::rename_path(part, destination);
}

}  // namespace

// One function on purpose: the part file, the resume offset and the size checks are one
// sequence, each step deciding whether the part file is kept for a later resume.
Result<void> download(const Context& ctx, const std::string& destination, const std::string& url,
                      std::int64_t size, const Options& options) {
  const std::string part = destination + ".part";
  auto existing = part_size(part);
  if (!existing) {
    return fail(existing.error());
  }
  std::int64_t offset = std::max<std::int64_t>(*existing, 0);
  if (size > 0 && offset == size) {
    return finish_transfer(part, destination, size, options.check);
  }
  if (size > 0 && offset > size) {
    // Longer than the whole file: it cannot be the start of it.
    if (auto removed = platform::remove_path(part); !removed) {
      return fail(removed.error());
    }
    offset = 0;
  }
  const std::int64_t asked = offset;
  HttpClient client(HttpClientOptions{.connect_timeout = options.limits.connect_timeout,
                                      .stall_timeout = options.limits.stall_timeout,
                                      .follow_redirects = true,
                                      .use_proxy_environment = true});
  // A 206 answer that does not continue where the part file ends is not appended:
  // the transfer starts over from the first byte, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpRequest request{"GET", url, options.headers, ""};
    if (!options.user_agent.empty()) {
      request.headers.emplace_back("User-Agent", options.user_agent);
    }
    if (offset > 0) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    }
    platform::File file;
    Progress progress{offset, std::max<std::int64_t>(size, 0), false};
    bool receiving = false;
    bool restart = false;
    bool useless = false;  // what is in the part file cannot be resumed from
    auto on_response = [&](int status, const HttpHeaders& headers) -> Result<void> {
      // A server whose file is not the size expected (listed by the Hub, or known from
      // the release) is not written from at all: it would end early forever, or grow
      // past its size.
      if (const std::int64_t total = announced_total(status, headers);
          size > 0 && total >= 0 && total != size && (status == 200 || status == 206)) {
        useless = true;
        return fail(
            strformat("the server's file is %lld bytes, not the %lld expected; nothing "
                      "was kept",
                      static_cast<long long>(total), static_cast<long long>(size)));
      }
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
          return fail("range does not continue the partial file");
        }
      } else {
        return fail("server returned HTTP " + std::to_string(status));
      }
      auto opened = platform::File::open(
          part, offset > 0 ? platform::File::Mode::append : platform::File::Mode::truncate);
      if (!opened) {
        return fail(opened.error());
      }
      file = std::move(*opened);
      progress.done = offset;
      receiving = true;
      return {};
    };
    auto on_data = [&](std::string_view data) -> Result<void> {
      // Stopped the moment it passes the size expected (a body that announced none).
      if (size > 0 && progress.done + static_cast<std::int64_t>(data.size()) > size) {
        useless = true;
        return fail(
            strformat("the server sent more than the %lld bytes expected; nothing was "
                      "kept",
                      static_cast<long long>(size)));
      }
      auto written = file.write_all(data);
      progress.done += static_cast<std::int64_t>(data.size());
      if (options.progress) {
        options.progress(progress);
      }
      return written;
    };
    auto status = client.stream(ctx, request, on_response, on_data);
    if (restart) {
      offset = 0;
      continue;
    }
    if (receiving && options.progress) {
      progress.finished = true;
      options.progress(progress);
    }
    auto closed = file.close();
    if (useless) {
      (void)platform::remove_path(part);
    }
    if (!status) {
      return fail(status.error());
    }
    if (!closed) {
      return closed;
    }
    return finish_transfer(part, destination, size, options.check);
  }
  return fail("server does not resume the download at byte " + std::to_string(asked));
}

}  // namespace kestrova::transfer
