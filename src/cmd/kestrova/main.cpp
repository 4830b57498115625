#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/kestrova/app.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args = kestrova::platform::platformArguments(argc, argv);
  try {
    return kestrova::cmd::entry(args);
  } catch (const std::system_error& e) {
    // Only starting a thread throws (past a process limit); what serves requests
    // handles that itself, so this is a command that could not even start.
    std::fprintf(stderr, "Error: start a thread: %s\n",
                 kestrova::ascii_lower(e.code().message()).c_str());
    return 1;
  }
}
