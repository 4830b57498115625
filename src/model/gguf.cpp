#include "model/gguf.hpp"

#include <array>

#include "platform/files.hpp"
#include "util/text.hpp"

namespace kestrova::model {
namespace {

template <class T>
T little_endian(const unsigned char* bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    value = static_cast<T>((value << 8) | bytes[i]);
  }
  return value;
}

// More tensors or metadata entries than any model has: the bytes are not a header.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 24;

}  // namespace

Result<GgufHeader> ReadGgufHeader(const std::string& path) {
  auto file = platform::File::Open(path, platform::File::Mode::read);
  if (!file) {
    return fail(file.error());
  }
  std::array<unsigned char, 24> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto n = file->Read(reinterpret_cast<char*>(bytes.data()) + have, bytes.size() - have);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    have += *n;
  }
  const std::string not_gguf = quote(path) + " is not a GGUF model file";
  if (have < bytes.size() || std::string_view(reinterpret_cast<char*>(bytes.data()), 4) != "GGUF") {
    return fail(not_gguf + " (it does not start with the GGUF header)");
  }
  GgufHeader header{little_endian<std::uint32_t>(bytes.data() + 4),
                    little_endian<std::uint64_t>(bytes.data() + 8),
                    little_endian<std::uint64_t>(bytes.data() + 16)};
  if (header.version != 2 && header.version != 3) {
    return fail(not_gguf + strformat(" (unknown GGUF version %u)", header.version));
  }
  if (header.tensors == 0 || header.tensors > kMaxCount || header.metadata_entries > kMaxCount) {
    return fail(not_gguf + " (its header counts no model's tensors)");
  }
  return header;
}

}  // namespace kestrova::model
