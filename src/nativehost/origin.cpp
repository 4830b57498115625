#include "nativehost/origin.hpp"

namespace kestrova::nativehost {

bool is_extension_id(std::string_view text) {
  constexpr size_t kIdLength = 32;
  if (text.size() != kIdLength) {
    return false;
  }
  for (char c : text) {
    if (c < 'a' || c > 'p') {
      return false;
    }
  }
  return true;
}

bool is_extension_origin(std::string_view text) {
  constexpr std::string_view kScheme = "chrome-extension://";
  return text.size() > kScheme.size() && text.substr(0, kScheme.size()) == kScheme &&
         text.back() == '/' &&
         is_extension_id(text.substr(kScheme.size(), text.size() - kScheme.size() - 1));
}

bool IsBrowserInvocation(const std::vector<std::string>& args) {
  return !args.empty() && is_extension_origin(args[0]);
}

}  // namespace kestrova::nativehost
