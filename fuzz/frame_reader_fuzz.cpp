// Native messaging input: bytes as the browser would write them to the host, read
// frame after frame until the reader stops.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "nativehost/framing.hpp"

namespace {

class BytesInput : public kestrova::nativehost::InputStream {
 public:
  explicit BytesInput(std::string_view data) : data_(data) {}
  kestrova::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Short reads, as a pipe gives them, exercise the reassembly of frames.
    std::size_t n = std::min({size, data_.size(), std::size_t{4093}});
    std::copy_n(data_.data(), n, buffer);
    data_.remove_prefix(n);
    return n;
  }
  void interrupt() override {}

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesInput input(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int frames = 0; frames < 64; ++frames) {
    auto message = kestrova::nativehost::ReadMessage(input, 64 * 1024);
    if (!message) {
      break;
    }
  }
  return 0;
}
