// Detection by uchardet (the detector video players use for subtitle files) and
// conversion by the C library's iconv.
#include <errno.h>
#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <memory>

#include "platform/text_encoding.hpp"
#include "util/text.hpp"

namespace kestrova::platform {

namespace {

// What the detector reads of a file: enough for any subtitle file's character, little
// enough to stay quick on a film's worth of text.
constexpr std::size_t kDetectionBytes = 1 << 20;

}  // namespace

std::string platformDetectEncoding(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(
      uchardet_new(), uchardet_delete);
  if (!detector) {
    return "";
  }
  const std::size_t size = std::min(bytes.size(), kDetectionBytes);
  if (uchardet_handle_data(detector.get(), bytes.data(), size) != 0) {
    return "";
  }
  uchardet_data_end(detector.get());
  const char* charset = uchardet_get_charset(detector.get());
  return charset == nullptr ? "" : ascii_upper(charset);
}

Result<std::string> platformConvertToUtf8(std::string_view bytes, const std::string& encoding) {
  iconv_t converter = iconv_open("UTF-8", encoding.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return fail(strformat("unknown encoding %s", quote(encoding).c_str()));
  }
  std::unique_ptr<void, int (*)(iconv_t)> closer(converter, iconv_close);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[16384];
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t done = iconv(converter, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1)) {
      continue;
    }
    if (errno == E2BIG) {
      continue;
    }
    const auto offset = static_cast<std::size_t>(in - bytes.data());
    return fail(strformat("byte %zu is not %s text", offset, encoding.c_str()));
  }
  return out;
}

}  // namespace kestrova::platform
