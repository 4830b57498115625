#include "nativehost/origin.hpp"

namespace kestrova::nativehost {

bool IsExtensionOrigin(std::string_view text) {
  constexpr std::string_view scheme = "chrome-extension://";
  constexpr size_t id_length = 32;
  if (text.size() != scheme.size() + id_length + 1 || text.substr(0, scheme.size()) != scheme ||
      text.back() != '/') {
    return false;
  }
  for (char c : text.substr(scheme.size(), id_length)) {
    if (c < 'a' || c > 'p') {
      return false;
    }
  }
  return true;
}

bool IsBrowserInvocation(const std::vector<std::string>& args) {
  return !args.empty() && IsExtensionOrigin(args[0]);
}

}  // namespace kestrova::nativehost
