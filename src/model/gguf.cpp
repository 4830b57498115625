/*
 * Reads just enough of a GGUF file to recognise it and find the model's name, without loading
 * tensors. The header check reads the fixed first 24 bytes and rejects implausible values; the
 * name lookup runs that check first, then opens the file again and walks the metadata entries in
 * order. Entries have no index, so each unwanted value must be skipped by its exact size to reach
 * the next key. A byte budget bounds that walk, and running out of it means no name rather than an
 * error.
 */
#include "model/gguf.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/files.hpp"
#include "util/text.hpp"

namespace kestrova::model {
namespace {

// Starts at the last byte, the most significant, so the result does not depend on the byte order
// or alignment rules of the machine. For two bytes 34 12 (hexadecimal), value goes from 0x12 to
// 0x1234.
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

// The bytes of a file read front to back through a buffer, never past a budget.
class Scanner {
 public:
  // Keeps a reference, so the file must outlive the scanner, and starts from the file's current
  // position.
  Scanner(platform::File& file, std::size_t budget) : file_(file), budget_(budget) {}
  // Whether `n` more bytes were read into `out` (nothing when the file or the budget
  // ends first).
  bool take(void* out, std::size_t n) {
    // A request may span several buffer fills. When it fails, part of the bytes may already have
    // been consumed, so callers stop scanning at the first false.
    auto* into = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ == end_ && !fill()) {
        return false;
      }
      const std::size_t step = std::min(n, end_ - pos_);
      std::copy_n(buffer_.data() + pos_, step, into);
      pos_ += step;
      into += step;
      n -= step;
    }
    return true;
  }
  bool skip(std::uint64_t n) {
    unsigned char sink[256];
    while (n > 0) {
      // The minimum is taken in 64 bits before narrowing, so a huge length from the file is not
      // cut short. Skipped bytes are really read and count against the budget, which ends such a
      // skip early.
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
      if (!take(sink, step)) {
        return false;
      }
      n -= step;
    }
    return true;
  }
  template <class T>
  std::optional<T> number() {
    unsigned char bytes[sizeof(T)];
    if (!take(bytes, sizeof bytes)) {
      return std::nullopt;
    }
    return little_endian<T>(bytes);
  }

 private:
  // Called only when the buffer is used up, since it overwrites the contents. The end of the file,
  // a read error and a spent budget all look the same to the caller.
  bool fill() {
    if (read_ >= budget_) {
      return false;
    }
    // Clips the last read to what the budget leaves: with a budget of 20000, the reads ask for at
    // most 16384 and then, if that one was full, 3616 bytes.
    const std::size_t want = std::min(buffer_.size(), budget_ - read_);
    auto n = file_.Read(reinterpret_cast<char*>(buffer_.data()), want);
    if (!n || *n == 0) {
      return false;
    }
    read_ += *n;
    pos_ = 0;
    end_ = *n;
    return true;
  }
  platform::File& file_;
  std::size_t budget_;
  std::size_t read_ = 0;
  std::array<unsigned char, 16384> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// GGUF value types and the size of the fixed-size ones.
enum GgufType : std::uint32_t {
  // The numbers are those stored in the file, counted up from 0 to 12, so the order must not
  // change.
  gguf_uint8 = 0,
  gguf_int8,
  gguf_uint16,
  gguf_int16,
  gguf_uint32,
  gguf_int32,
  gguf_float32,
  gguf_bool,
  gguf_string,
  gguf_array,
  gguf_uint64,
  gguf_int64,
  gguf_float64
};
std::size_t fixed_size(std::uint32_t type) {
  switch (type) {
    case gguf_uint8:
    case gguf_int8:
    case gguf_bool:
      return 1;
    case gguf_uint16:
    case gguf_int16:
      return 2;
    case gguf_uint32:
    case gguf_int32:
    case gguf_float32:
      return 4;
    case gguf_uint64:
    case gguf_int64:
    case gguf_float64:
      return 8;
    default:
      // Zero stands for strings, arrays and unknown types, which skip_value tells apart.
      return 0;
  }
}

// Skips one value of the type; false when the bytes end or the type is unknown.
bool skip_value(Scanner& in, std::uint32_t type, int depth = 0) {
  if (const std::size_t size = fixed_size(type); size > 0) {
    return in.skip(size);
  }
  if (type == gguf_string) {
    auto length = in.number<std::uint64_t>();
    return length && in.skip(*length);
  }
  // Arrays are followed one level deep; an array inside an array falls through to the final false,
  // which also bounds the recursion.
  if (type == gguf_array && depth == 0) {
    auto element = in.number<std::uint32_t>();
    auto count = in.number<std::uint64_t>();
    if (!element || !count) {
      return false;
    }
    if (const std::size_t size = fixed_size(*element); size > 0) {
      // The count is capped before the multiplication: 2^61 elements of 8 bytes would wrap around
      // to 0 and skip nothing. An element takes at least one byte, so a larger count could not fit
      // the budget anyway.
      return *count <= kMaxNameScanBytes && in.skip(*count * size);
    }
    // String elements differ in length and are skipped one at a time. Each uses at least the 8
    // bytes of its length, so the budget ends the loop even for an absurd count.
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (!skip_value(in, *element, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

}  // namespace

Result<GgufHeader> read_gguf_header(const std::string& path) {
  auto file = platform::File::open(path, platform::File::Mode::read);
  if (!file) {
    return fail(file.error());
  }
  std::array<unsigned char, 24> bytes{};
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so reading goes on until all 24 are there or the
  // file ends.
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
  // The layout is 4 bytes of magic, a 4-byte version at offset 4, then 8-byte counts of tensors at
  // 8 and metadata entries at 16.
  GgufHeader header{little_endian<std::uint32_t>(bytes.data() + 4),
                    little_endian<std::uint64_t>(bytes.data() + 8),
                    little_endian<std::uint64_t>(bytes.data() + 16)};
  // A big-endian file is turned away here too: its version 3 reads as 50331648.
  if (header.version != 2 && header.version != 3) {
    return fail(not_gguf + strformat(" (unknown GGUF version %u)", header.version));
  }
  // A file without metadata passes, but one without tensors does not.
  if (header.tensors == 0 || header.tensors > kMaxCount || header.metadata_entries > kMaxCount) {
    return fail(not_gguf + " (its header counts no model's tensors)");
  }
  return header;
}

// Fails only when the header check or the second open fails. Damaged, oversized or absent metadata
// gives an empty string, so a caller must be ready for a valid model with no name.
Result<std::string> read_gguf_name(const std::string& path) {
  auto header = read_gguf_header(path);
  if (!header) {
    return fail(header.error());
  }
  auto file = platform::File::open(path, platform::File::Mode::read);
  if (!file) {
    return fail(file.error());
  }
  Scanner in(*file, kMaxNameScanBytes);
  if (!in.skip(24)) {
    return std::string();
  }
  constexpr std::string_view kNameKey = "general.name";
  for (std::uint64_t i = 0; i < header->metadata_entries; ++i) {
    auto key_length = in.number<std::uint64_t>();
    // The length comes from the file and is checked before it decides the size of an allocation.
    if (!key_length || *key_length > 1024) {
      return std::string();
    }
    std::string key(static_cast<std::size_t>(*key_length), '\0');
    if (!in.take(key.data(), key.size())) {
      return std::string();
    }
    auto type = in.number<std::uint32_t>();
    if (!type) {
      return std::string();
    }
    // An entry with this key but another type is skipped like the others, and the search
    // continues.
    if (key == kNameKey && *type == gguf_string) {
      auto length = in.number<std::uint64_t>();
      if (!length || *length > 256) {
        return std::string();
      }
      std::string name(static_cast<std::size_t>(*length), '\0');
      if (!in.take(name.data(), name.size())) {
        return std::string();
      }
      return std::string(trim_space(name));
    }
    // Once a value cannot be skipped, the start of the next key is unknown and the walk has to
    // end.
    if (!skip_value(in, *type)) {
      return std::string();
    }
  }
  return std::string();
}

}  // namespace kestrova::model
