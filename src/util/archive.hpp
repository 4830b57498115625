// Reading zip and tar.gz archives entry by entry, streaming (libarchive; the only file
// that includes it). Nothing is written to disk here: the caller decides what each
// entry becomes, so that it can refuse what it must not create.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova {

class ArchiveReader {
 public:
  enum class EntryKind { file, directory, symlink, hardlink, other };
  struct Entry {
    std::string name;  // as stored, "/"-separated
    EntryKind kind = EntryKind::other;
    std::optional<std::uint64_t> size;  // what the archive says the data is, when it says
    std::string link_target;            // of a symbolic or hard link
    unsigned permissions = 0;           // the archive's permission bits (0777 part)
  };

  // Opens a zip archive or a gzip-compressed tar archive.
  static Result<ArchiveReader> open(const std::string& path);
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // The next entry's header, or nullopt after the last one.
  Result<std::optional<Entry>> next();
  // Streams the current entry's data to `sink`, piece by piece; an error from the sink
  // stops reading and is returned.
  Result<void> read_data(const std::function<Result<void>(std::string_view)>& sink);

 private:
  struct Impl;
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
