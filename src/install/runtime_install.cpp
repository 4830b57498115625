#include "install/runtime_install.hpp"

#include <algorithm>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "model/catalog.hpp"
#include "platform/files.hpp"
#include "util/archive.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kestrova::install {
namespace {

Error unsafe(std::string_view name) {
  return Error("unsafe runtime archive path: " + std::string(name));
}

// Whether `path` (cleaned) is `root` or lies below it.
bool inside(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          path[root.size()] == kPathSeparator);
}

// The cleaned place of an archive entry below `root`, or nullopt when it is not below.
std::optional<std::string> place_of(const std::string& root, std::string_view name) {
  std::string normalised(name);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (normalised.empty() || normalised[0] == '/' ||
      (normalised.size() >= 2 && normalised[1] == ':')) {
    return std::nullopt;  // absolute (or a drive name)
  }
  std::string place = join_path({root, normalised});
  if (!inside(root, place)) {
    return std::nullopt;
  }
  return place;
}

// Where a symbolic link at `link` with `target` points, or nullopt when outside `root`.
// The target is read as text; `resolves_inside` checks it against what is on disk.
std::optional<std::string> link_destination(const std::string& root, const std::string& link,
                                            std::string_view target) {
  if (target.empty() || target[0] == '/' || target.find('\\') != std::string_view::npos ||
      (target.size() >= 2 && target[1] == ':')) {
    return std::nullopt;
  }
  std::string destination = join_path({dir_name(link), target});
  if (!inside(root, destination)) {
    return std::nullopt;
  }
  return destination;
}

// The elements of `path` below `root` (which `path` lies below or is).
std::vector<std::string> elements_below(const std::string& root, const std::string& path) {
  std::vector<std::string> elements;
  for (std::string_view piece :
       split(std::string_view(path).substr(root.size()), std::string_view(&kPathSeparator, 1))) {
    if (!piece.empty()) {
      elements.emplace_back(piece);
    }
  }
  return elements;
}

// Refuses an entry that would be reached through a link: every folder between the root
// and the entry's place is a real folder or does not exist yet. Text checks alone
// cannot see that "a/a/x" is the root's parent when an earlier entry made "a" a link
// to ".", so every write first looks at what is on disk on its way.
Result<void> no_link_on_the_way(const std::string& root, const std::string& place,
                                std::string_view name) {
  std::string partial = root;
  std::vector<std::string> elements = elements_below(root, place);
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    partial = join_path({partial, elements[i]});
    auto info = platform::stat_path(partial, platform::Links::no_follow);
    if (!info) {
      return fail(info.error());
    }
    if (info->kind == platform::FileKind::symlink) {
      return fail(unsafe(name));
    }
    if (info->kind == platform::FileKind::missing) {
      break;  // nothing below a missing folder exists either
    }
  }
  return {};
}

// Whether the link at `link` (below `root`, its folders real ones) resolves inside
// `root` on disk: the target is followed element by element, a ".." of a real folder
// is its parent, and a link met on the way is refused, because its ".." would not be
// what the text says. The last element may be a link: it is checked on its own.
bool resolves_inside(const std::string& root, const std::string& link, std::string_view target) {
  auto destination = link_destination(root, link, target);
  if (!destination) {
    return false;
  }
  std::string at = dir_name(link);
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split(target, "/")) {
    if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    at = join_path({at, pieces[i]});
    if (!inside(root, at)) {
      return false;
    }
    if (pieces[i] == ".." || i + 1 == pieces.size()) {
      continue;
    }
    auto info = platform::stat_path(at, platform::Links::no_follow);
    if (!info || info->kind == platform::FileKind::symlink) {
      return false;
    }
  }
  return true;
}

// Every symbolic link below `folder` resolves inside `root`.
Result<void> check_links(const std::string& root, const std::string& folder) {
  auto names = platform::list_directory(folder);
  if (!names) {
    return fail(names.error());
  }
  for (const std::string& name : *names) {
    std::string path = join_path({folder, name});
    auto info = platform::stat_path(path, platform::Links::no_follow);
    if (!info) {
      return fail(info.error());
    }
    if (info->kind == platform::FileKind::symlink) {
      auto target = platform::read_symlink(path);
      if (!target) {
        return fail(target.error());
      }
      if (!resolves_inside(root, path, *target)) {
        return fail(unsafe(path.substr(root.size() + 1)));
      }
    } else if (info->kind == platform::FileKind::directory) {
      if (auto checked = check_links(root, path); !checked) {
        return checked;
      }
    }
  }
  return {};
}

// Moves the content of `from` into `into`: folders are merged, anything else replaces
// what has its name.
Result<void> merge_into(const std::string& from, const std::string& into) {
  auto names = platform::list_directory(from);
  if (!names) {
    return fail(names.error());
  }
  for (const std::string& name : *names) {
    const std::string source = join_path({from, name});
    const std::string target = join_path({into, name});
    auto source_info = platform::stat_path(source, platform::Links::no_follow);
    auto target_info = platform::stat_path(target, platform::Links::no_follow);
    if (!source_info) {
      return fail(source_info.error());
    }
    if (!target_info) {
      return fail(target_info.error());
    }
    if (source_info->kind == platform::FileKind::directory &&
        target_info->kind == platform::FileKind::directory) {
      if (auto merged = merge_into(source, target); !merged) {
        return merged;
      }
      continue;
    }
    if (target_info->kind != platform::FileKind::missing) {
      if (auto removed = platform::remove_tree(target); !removed) {
        return removed;
      }
    }
    if (auto moved = platform::rename_path(source, target); !moved) {
      return moved;
    }
  }
  return {};
}

std::string marker_text(std::string_view build, std::string_view backend,
                        const std::vector<RuntimeAsset>& assets) {
  JsonWriter out(2);
  out.begin_object()
      .field("version", build)
      .field("backend", backend)
      .field("installedAt", utc_rfc3339(std::chrono::system_clock::now()))
      .key("assets")
      .begin_array();
  for (const RuntimeAsset& asset : assets) {
    out.begin_object()
        .field("name", asset.Name)
        .field("url", asset.URL)
        .field("sha256", asset.SHA256)
        .field("sizeBytes", static_cast<long long>(asset.SizeBytes))
        .end_object();
  }
  out.end_array().end_object();
  return out.take() + "\n";
}

// Where an earlier installation goes: "<dir>.invalid-<UTC stamp>", with "-2", "-3", ...
// added when an installation of the same second is already there.
Result<std::string> free_aside_name(const std::string& install_dir) {
  const std::string base = install_dir + ".invalid-" + utc_stamp(std::chrono::system_clock::now());
  for (int n = 1; n <= 1000; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    auto info = platform::stat_path(candidate, platform::Links::no_follow);
    if (!info) {
      return fail(info.error());
    }
    if (info->kind == platform::FileKind::missing) {
      return candidate;
    }
  }
  return fail(base + "-*: too many earlier installations of the same second");
}

// Removes a folder (and everything in it) when the scope ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) {
      (void)platform::remove_tree(path);
    }
  }
};

}  // namespace

Result<bool> fileMatchesSHA256(const std::string& path, std::string_view expected) {
  auto digest = model::sha256File(path);
  if (!digest) {
    return fail(digest.error());
  }
  return ascii_lower(*digest) == ascii_lower(trim_space(expected));
}

// One function on purpose: libarchive's reader is one loop over entries, each checked
// (name, type, link target, size) before anything of it is written.
Result<void> extract_archive(const std::string& archive, const std::string& destination,
                             const UnpackLimits& limits) {
  auto reader = ArchiveReader::open(archive);
  if (!reader) {
    return fail(reader.error());
  }
  const std::string root = clean_path(destination);
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  while (true) {
    auto next = reader->next();
    if (!next) {
      return fail(next.error());
    }
    if (!*next) {
      // A later entry may have replaced a folder that an earlier link went through.
      return check_links(root, root);
    }
    const ArchiveReader::Entry& entry = **next;
    if (++entries > limits.max_entries) {
      return fail(strformat("runtime archive %s has more than %llu entries",
                            base_name(archive).c_str(),
                            static_cast<unsigned long long>(limits.max_entries)));
    }
    auto place = place_of(root, entry.name);
    if (!place) {
      return fail(unsafe(entry.name));
    }
    if (*place == root) {
      continue;  // "./": the destination itself
    }
    if (auto direct = no_link_on_the_way(root, *place, entry.name); !direct) {
      return direct;
    }
    switch (entry.kind) {
      case ArchiveReader::EntryKind::directory:
        if (auto made = platform::create_directories(*place); !made) {
          return made;
        }
        continue;
      case ArchiveReader::EntryKind::symlink: {
        if (!resolves_inside(root, *place, entry.link_target)) {
          return fail(unsafe(entry.name));
        }
        if (auto made = platform::create_directories(dir_name(*place)); !made) {
          return made;
        }
        if (auto info = platform::stat_path(*place, platform::Links::no_follow);
            info && info->kind == platform::FileKind::directory) {
          (void)platform::remove_tree(*place);
        }
        if (auto linked = platform::replace_symlink(entry.link_target, *place); !linked) {
          return linked;
        }
        continue;
      }
      case ArchiveReader::EntryKind::hardlink:
        return fail("runtime archive entry " + entry.name + " is a hard link, which is refused");
      case ArchiveReader::EntryKind::other:
        return fail("runtime archive entry " + entry.name +
                    " is not a file, folder or link (devices, FIFOs and sockets are refused)");
      case ArchiveReader::EntryKind::file:
        break;
    }
    if (auto made = platform::create_directories(dir_name(*place)); !made) {
      return made;
    }
    // Whatever has the name (a file, or a link of an earlier entry) is replaced, never
    // written through.
    if (auto removed = platform::remove_path(*place); !removed) {
      return fail(removed.error());
    }
    const unsigned mode = (entry.permissions & 0111) != 0 ? 0755 : 0644;
    auto file = platform::File::open(*place, platform::File::Mode::create, mode);
    if (!file) {
      return fail(file.error());
    }
    std::uint64_t written = 0;
    auto copied = reader->read_data([&](std::string_view data) -> Result<void> {
      written += data.size();
      total += data.size();
      if (entry.size && written > *entry.size) {
        return fail("runtime archive entry " + entry.name + " is larger than the archive says");
      }
      if (total > limits.max_total_bytes) {
        return fail(
            strformat("runtime archive %s unpacks to more than %s", base_name(archive).c_str(),
                      format_bytes(static_cast<std::int64_t>(limits.max_total_bytes)).c_str()));
      }
      return file->write_all(data);
    });
    if (!copied) {
      return copied;
    }
    // The mode asked for, whatever the umask took away.
    if (auto set = file->set_permissions(mode); !set) {
      return set;
    }
    if (auto closed = file->close(); !closed) {
      return closed;
    }
  }
}

namespace {

// The archives of a bundle in `downloads`: a copy there whose digest matches is used,
// any other is downloaded and verified before it replaces what was there.
Result<std::vector<std::string>> fetch_archives(const Context& ctx, const std::string& downloads,
                                                const std::vector<RuntimeAsset>& assets,
                                                const InstallOptions& options) {
  std::vector<std::string> archives;
  for (const RuntimeAsset& asset : assets) {
    const std::string local = join_path({downloads, asset.Name});
    auto cached = fileMatchesSHA256(local, asset.SHA256);
    if (!cached && !cached.error().is(ErrorKind::not_found)) {
      return fail(cached.error());
    }
    if (!cached || !*cached) {
      if (options.downloading) {
        options.downloading(asset);
      }
      // A wrong cached copy is not deleted first: the finished transfer, verified while
      // it is still the part file, replaces it.
      auto verify = [&asset](const std::string& part) -> Result<void> {
        auto verified = fileMatchesSHA256(part, asset.SHA256);
        if (!verified) {
          return fail(verified.error());
        }
        if (!*verified) {
          return fail("runtime archive checksum mismatch: " + asset.Name);
        }
        return {};
      };
      transfer::Options transfer_options;
      transfer_options.limits = options.download;
      transfer_options.user_agent = "kestrova/" + std::string(HelperVersion);
      transfer_options.progress = options.progress;
      transfer_options.check = verify;
      auto downloaded =
          transfer::download(ctx, local, asset.URL, asset.SizeBytes, transfer_options);
      if (options.downloaded) {
        options.downloaded();
      }
      if (!downloaded) {
        return fail(downloaded.error());
      }
    }
    archives.push_back(local);
  }

  return archives;
}

// Unpacks each archive into `into`: each on its own first, so that a single top-level
// folder can be recognised and its content installed (on platforms whose archives have
// one).
Result<void> unpack_archives(const std::vector<std::string>& archives, const std::string& into,
                             const InstallOptions& options) {
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const std::string staging = join_path({into, ".unpack-" + std::to_string(i)});
    if (auto made = platform::create_directories(staging); !made) {
      return made;
    }
    if (auto unpacked = extract_archive(archives[i], staging, options.unpack); !unpacked) {
      return unpacked;
    }
    std::string content = staging;
    auto names = platform::list_directory(staging);
    if (!names) {
      return fail(names.error());
    }
    if (runtime::platformFlattenSingleTopFolder() && names->size() == 1) {
      std::string only = join_path({staging, names->front()});
      auto info = platform::stat_path(only, platform::Links::no_follow);
      if (info && info->kind == platform::FileKind::directory) {
        content = only;
      }
    }
    if (auto merged = merge_into(content, into); !merged) {
      return merged;
    }
    if (auto removed = platform::remove_tree(staging); !removed) {
      return removed;
    }
  }
  return {};
}

}  // namespace

Result<void> installRuntimeBundle(const Context& ctx, std::string_view build,
                                  std::string_view backend, const std::vector<RuntimeAsset>& assets,
                                  const std::string& install_dir, const InstallOptions& options) {
  // Nothing unverifiable is ever downloaded.
  if (auto possible =
          runtime::verified_download_possible({.Version = std::string(build), .Assets = assets});
      !possible) {
    return possible;
  }
  const std::string downloads = join_path({config::RuntimeDir(), "downloads", build});
  if (auto made = platform::create_directories(downloads); !made) {
    return made;
  }
  // One installation of a backend at a time, across processes: two would download into
  // the same part file and swap folders under each other.
  auto lock = platform::FileLock::try_acquire(
      join_path({downloads, "." + std::string(backend) + "-install.lock"}));
  if (!lock) {
    return fail(lock.error());
  }
  if (!*lock) {
    return fail("another Kestrova process is installing the " + std::string(backend) +
                " runtime; try again when it has finished");
  }
  auto archives = fetch_archives(ctx, downloads, assets, options);
  if (!archives) {
    return fail(archives.error());
  }

  const std::string parent = dir_name(install_dir);
  if (auto made = platform::create_directories(parent); !made) {
    return made;
  }
  auto temporary =
      platform::create_unique_directory(parent, "." + std::string(backend) + "-install-");
  if (!temporary) {
    return fail(temporary.error());
  }
  RemoveOnExit cleanup{*temporary};
  if (auto opened = platform::set_permissions(*temporary, 0755); !opened) {
    return opened;
  }
  if (auto unpacked = unpack_archives(*archives, *temporary, options); !unpacked) {
    return unpacked;
  }
  // Links were checked against the archive's own root; after the move they must still
  // point inside the installation.
  if (auto checked = check_links(clean_path(*temporary), *temporary); !checked) {
    return checked;
  }
  const std::string server = std::string(runtime::platformServerExecutableName());
  auto found = platform::stat_path(join_path({*temporary, server}));
  if (!found) {
    return fail(found.error());
  }
  if (found->kind != platform::FileKind::regular) {
    return fail("runtime archive does not contain " + server);
  }
  if (auto marked = platform::write_file_atomically(join_path({*temporary, "runtime.json"}),
                                                    marker_text(build, backend, assets), 0644);
      !marked) {
    return marked;
  }
  auto existing = platform::stat_path(install_dir, platform::Links::no_follow);
  if (!existing) {
    return fail(existing.error());
  }
  if (existing->kind != platform::FileKind::missing) {
    auto aside = free_aside_name(install_dir);
    if (!aside) {
      return fail(Error::wrap("preserve incomplete runtime", aside.error()));
    }
    if (auto moved = platform::rename_path(install_dir, *aside); !moved) {
      return fail(Error::wrap("preserve incomplete runtime", moved.error()));
    }
  }
  if (auto placed = platform::rename_path(*temporary, install_dir); !placed) {
    return placed;
  }
  cleanup.path.clear();
  return {};
}

}  // namespace kestrova::install
