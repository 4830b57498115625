// Text in the encodings subtitle files come in (Windows code pages, Big5, GB18030,
// ISO 8859, ...): telling which one a file is in, and converting it to UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova::platform {

// The encoding that `bytes` are most likely in, as its usual name ("WINDOWS-1252",
// "BIG5", "GB18030", ...), or "" when it cannot be told (or this system cannot tell).
std::string platformDetectEncoding(std::string_view bytes);

// `bytes` in the named encoding, as UTF-8. An unknown name and a byte sequence that is
// not of the encoding are errors, the latter naming the byte offset.
Result<std::string> platformConvertToUtf8(std::string_view bytes, const std::string& encoding);

}  // namespace kestrova::platform
