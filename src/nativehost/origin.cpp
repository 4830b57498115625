#include "nativehost/origin.hpp"

namespace kestrova::nativehost {

bool IsExtensionID(std::string_view text) {
  constexpr size_t id_length = 32;
  if (text.size() != id_length) {
    return false;
  }
  for (char c : text) {
    if (c < 'a' || c > 'p') {
      return false;
    }
  }
  return true;
}

bool IsExtensionOrigin(std::string_view text) {
  constexpr std::string_view scheme = "chrome-extension://";
  return text.size() > scheme.size() && text.substr(0, scheme.size()) == scheme &&
         text.back() == '/' &&
         IsExtensionID(text.substr(scheme.size(), text.size() - scheme.size() - 1));
}

bool IsBrowserInvocation(const std::vector<std::string>& args) {
  return !args.empty() && IsExtensionOrigin(args[0]);
}

}  // namespace kestrova::nativehost
