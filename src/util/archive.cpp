/*
 * Walks an archive front to back over one libarchive handle, which holds the reading position for
 * both methods. A caller opens it, asks for a header with next, may take that entry's data with
 * read_data, and repeats until next gives nullopt. There is no way back to an earlier entry.
 */
#include "util/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

namespace kestrova {

struct ArchiveReader::Impl {
  struct archive* handle = nullptr;
  std::string path;
  ~Impl() {
    if (handle != nullptr) {
      archive_read_free(handle);
    }
  }
  // Takes the handle's latest message, so call it before any further libarchive call on the
  // handle; the library may have no text to give.
  Error error(std::string_view what) const {
    const char* text = archive_error_string(handle);
    return Error(std::string(what) + " " + path + ": " + (text != nullptr ? text : "unreadable"));
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. A moved-from reader
// has no Impl left and may only be assigned to or destroyed.
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handle = archive_read_new();
  if (impl->handle == nullptr) {
    return fail("open archive " + path + ": out of memory");
  }
  archive_read_support_filter_gzip(impl->handle);
  archive_read_support_format_zip(impl->handle);
  archive_read_support_format_tar(impl->handle);
  if (archive_read_open_filename(impl->handle, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(impl->error("open archive"));
  }
  return ArchiveReader(std::move(impl));
}

Result<std::optional<ArchiveReader::Entry>> ArchiveReader::next() {
  struct archive_entry* header = nullptr;
  int rc = archive_read_next_header(impl_->handle, &header);
  if (rc == ARCHIVE_EOF) {
    return std::optional<Entry>();
  }
  // libarchive's codes fall with severity, so an entry with a mere warning is still returned.
  if (rc < ARCHIVE_WARN) {
    return fail(impl_->error("read archive"));
  }
  Entry entry;
  const char* name = archive_entry_pathname_utf8(header);
  if (name == nullptr) {
    name = archive_entry_pathname(header);
  }
  entry.name = name != nullptr ? name : "";
  if (archive_entry_size_is_set(header) != 0 && archive_entry_size(header) >= 0) {
    entry.size = static_cast<std::uint64_t>(archive_entry_size(header));
  }
  entry.permissions = static_cast<unsigned>(archive_entry_perm(header)) & 07777;
  // Asked before the file type, because a hard link can carry the type of a regular file and would
  // then pass for one with data of its own.
  if (const char* hard = archive_entry_hardlink(header); hard != nullptr) {
    entry.kind = EntryKind::hardlink;
    entry.link_target = hard;
    return std::optional<Entry>(std::move(entry));
  }
  switch (archive_entry_filetype(header)) {
    case AE_IFREG:
      entry.kind = EntryKind::file;
      break;
    case AE_IFDIR:
      entry.kind = EntryKind::directory;
      break;
    case AE_IFLNK: {
      entry.kind = EntryKind::symlink;
      const char* target = archive_entry_symlink(header);
      entry.link_target = target != nullptr ? target : "";
      break;
    }
    default:
      entry.kind = EntryKind::other;  // devices, FIFOs, sockets
      break;
  }
  return std::optional<Entry>(std::move(entry));
}

Result<void> ArchiveReader::read_data(const std::function<Result<void>(std::string_view)>& sink) {
  static const std::string zeros(1 << 16, '\0');
  la_int64_t position = 0;
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(impl_->handle, &block, &size, &offset);
    // Here the end is that of the current entry, not of the archive.
    if (rc == ARCHIVE_EOF) {
      return {};
    }
    if (rc < ARCHIVE_WARN) {
      return fail(impl_->error("read archive"));
    }
    // A hole of a sparse entry reads as zeros.
    while (position < offset) {
      // With position 0 and the first block at offset 100000, the sink gets 65536 zeros, then
      // 34464, then the block.
      auto gap = static_cast<std::size_t>(std::min<la_int64_t>(offset - position, 1 << 16));
      if (auto taken = sink(std::string_view(zeros.data(), gap)); !taken) {
        return taken;
      }
      position += static_cast<la_int64_t>(gap);
    }
    // The view points into libarchive's buffer, which a later read may reuse, so the sink must
    // copy what it keeps.
    if (auto taken = sink(std::string_view(static_cast<const char*>(block), size)); !taken) {
      return taken;
    }
    position += static_cast<la_int64_t>(size);
  }
}

}  // namespace kestrova
