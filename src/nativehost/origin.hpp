// Extension origins: "chrome-extension://" followed by a 32-letter extension ID
// (letters a to p) and a closing slash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::nativehost {

// Whether the text is exactly an extension origin, with nothing before or after.
bool is_extension_origin(std::string_view text);
// Whether the text is an extension ID: 32 letters from a to p.
bool is_extension_id(std::string_view text);

// Whether the arguments are a browser's start of a native messaging host: the first
// argument is an extension origin (further arguments may follow).
bool IsBrowserInvocation(const std::vector<std::string>& args);

}  // namespace kestrova::nativehost
