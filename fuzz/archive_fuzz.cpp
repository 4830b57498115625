// Runtime archive extraction: the archive is downloaded, so its names, links, sizes
// and modes are outside input. Everything is unpacked into a scratch folder that is
// emptied after each input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/runtime_install.hpp"
#include "platform/files.hpp"

namespace {

const std::string& scratch() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto made = kestrova::platform::create_unique_directory(tmp != nullptr ? tmp : "/tmp",
                                                            "kestrova-archive-fuzz-");
    if (!made) {
      __builtin_trap();
    }
    std::atexit([] { (void)kestrova::platform::remove_tree(scratch()); });
    return *made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = scratch() + "/input.archive";
  const std::string destination = scratch() + "/out";
  if (!kestrova::platform::write_file_atomically(
          archive, std::string_view(reinterpret_cast<const char*>(data), size)) ||
      !kestrova::platform::create_directories(destination)) {
    __builtin_trap();
  }
  kestrova::install::UnpackLimits limits;
  limits.max_total_bytes = 1 << 20;
  limits.max_entries = 256;
  (void)kestrova::install::extract_archive(archive, destination, limits);
  // Nothing may have landed beside the destination.
  auto names = kestrova::platform::list_directory(scratch());
  if (!names || names->size() != 2) {
    __builtin_trap();
  }
  (void)kestrova::platform::remove_tree(destination);
  return 0;
}
