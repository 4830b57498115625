// The header of a GGUF model file, the format llama.cpp loads: the magic "GGUF", a
// format version, the number of tensors and of metadata entries (little-endian).
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace kestrova::model {

struct GgufHeader {
  std::uint32_t version = 0;
  std::uint64_t tensors = 0;
  std::uint64_t metadata_entries = 0;
};

// Reads and checks the header of the file at `path`: a file that does not start with
// "GGUF", a version other than 2 or 3, or counts no real model has is "not a GGUF
// model file" with what is wrong.
Result<GgufHeader> read_gguf_header(const std::string& path);

// The model's own name (the metadata entry "general.name"), read from the start of the
// file: at most the first kMaxNameScanBytes are looked at (the entries before the
// tokenizer's large lists, where writers put it). Empty when it has none there; an
// error only when the file cannot be read or is not GGUF.
inline constexpr std::size_t kMaxNameScanBytes = 1 << 20;
Result<std::string> read_gguf_name(const std::string& path);

}  // namespace kestrova::model
