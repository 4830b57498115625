/*
 * Turns a model catalog between JSON and records, and judges a model file on disk against its
 * catalog entry. Parsing is strict: one bad field fails the whole catalog, so a caller gets either
 * a complete manifest or an error. Checking takes the opposite line and folds each problem, even
 * an unreadable file, into a state with a reason. The writers use the same field names as the
 * parser, so an entry written out can be parsed again.
 */
#include "model/catalog.hpp"

#include "platform/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::model {
namespace {

// Decoding follows the usual JSON-to-record rules (RecordReader).
Result<Entry> parse_entry(const Json& object) {
  Entry e;
  if (!object.is_object()) {
    return fail(json_field_error(object, "models", "Entry"));
  }
  // Stays null when the entry has no profile object to read, and the zero defaults in e.Profile
  // are then kept.
  const Json* profile = nullptr;
  RecordReader reader(object);
  reader.read("channel", e.Channel)
      .read("name", e.Name)
      .read("id", e.ID)
      .read("version", e.Version)
      .read("runtime", e.Runtime)
      .read("path", e.Path)
      .read("sizeBytes", e.SizeBytes)
      .read("description", e.Description)
      .object("profile", profile, "Profile");
  // Errors are collected by the reader and looked at here, before the profile is opened, so a bad
  // field up to "profile" is reported ahead of one inside it, and one inside it ahead of "url" and
  // the rest.
  if (auto read = reader.error(); !read) {
    return fail(read.error());
  }
  if (profile != nullptr) {
    auto read = RecordReader(*profile)
                    .read("nPredict", e.Profile.NPredict)
                    .read("ctxSize", e.Profile.CTXSize)
                    .read("cachePrompt", e.Profile.CachePrompt)
                    .read("cacheReuse", e.Profile.CacheReuse)
                    .error();
    if (!read) {
      return fail(read.error());
    }
  }
  std::string prompt;
  if (auto read = reader.read("url", e.URL)
                      .read("sha256", e.SHA256)
                      .read("prompt", prompt)
                      .read("source", e.source)
                      .error();
      !read) {
    return fail(read.error());
  }
  // A blank prompt counts as no prompt: named_prompt stays unset, so prompt() falls back to the
  // subtitle format and write_json leaves the field out. Text that is not a known format fails the
  // entry.
  if (!trim_space(prompt).empty()) {
    auto format = parse_prompt_format(prompt, PromptFormat::subtitle_v1);
    if (!format) {
      return fail(Error::wrap("prompt", format.error()));
    }
    e.named_prompt = *format;
  }
  return e;
}

}  // namespace

// The pointer refers into Models, so it lasts only while the manifest lives and that vector is not
// changed. When two entries share a channel, the earlier one wins.
const Entry* Manifest::Entry(std::string_view channel) const {
  std::string_view wanted = channel.empty() ? std::string_view(DefaultChannel) : channel;
  // The type is qualified because inside this class the plain name Entry means the member
  // function.
  for (const model::Entry& entry : Models) {
    if (entry.Channel == wanted) {
      return &entry;
    }
  }
  return nullptr;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) {
    return fail(parsed.error());
  }
  const Json& root = *parsed;
  if (!root.is_object()) {
    return fail(json_field_error(root, "", "Manifest"));
  }
  Manifest manifest;
  RecordReader reader(root);
  reader.read("schemaVersion", manifest.SchemaVersion)
      .read("defaultChannel", manifest.DefaultChannel);
  if (auto read = reader.error(); !read) {
    return fail(read.error());
  }
  // An absent or null "models" gives an empty list, while another non-array value is an error.
  if (const Json* models = find_member(root, "models"); models != nullptr && !models->is_null()) {
    if (!models->is_array()) {
      return fail(json_field_error(*models, "models", "[]Entry"));
    }
    for (const Json& item : *models) {
      auto entry = parse_entry(item);
      if (!entry) {
        return fail(entry.error());
      }
      manifest.Models.push_back(std::move(*entry));
    }
  }
  if (auto read = reader.strings("legacyFiles", manifest.LegacyFiles).error(); !read) {
    return fail(read.error());
  }
  // Zero is also what an absent field leaves behind, so an explicit 0 is refused in the same way.
  // This comes last, so a malformed field elsewhere is reported first. Other version numbers are
  // accepted as they are.
  if (manifest.SchemaVersion == 0) {
    return fail("missing schemaVersion");
  }
  return manifest;
}

// Reads the file in pieces of up to 1 MiB, so memory use does not grow with the size of the model.
Result<std::string> sha256File(const std::string& path) {
  auto file = platform::File::open(path, platform::File::Mode::read);
  if (!file) {
    return fail(file.error());
  }
  file->advise_sequential();
  Sha256 digest;
  std::string buffer(1 << 20, '\0');
  while (true) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) {
      return fail(n.error());
    }
    // A read of zero bytes is the end of the file; an empty file therefore gives the digest of no
    // data.
    if (*n == 0) {
      return digest.hex_digest();
    }
    // Only the first *n bytes are fresh. The rest of the buffer may hold data from an earlier,
    // longer read and must not be hashed.
    digest.update(std::string_view(buffer.data(), *n));
  }
}

std::string_view to_string(FileState state) {
  switch (state) {
    case FileState::missing:
      return "missing";
    case FileState::incompatible:
      return "incompatible";
    case FileState::corrupt:
      return "corrupt";
    case FileState::verified:
      return "verified";
    case FileState::ready:
      return "ready";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a new state is not handled.
  return "missing";
}

bool usable(FileState state) {
  return state == FileState::verified || state == FileState::ready;
}

// The tests run from cheap to costly: the size comparison spares hashing a large file that is
// already known to be wrong, such as a partial download.
Status Check(const model::Entry& entry) {
  // The values are given by position, so they must follow the order of the fields in Status.
  Status status{entry.ID, entry.Version, entry.Path, FileState::missing, ""};
  auto info = platform::stat_path(entry.Path);
  if (!info) {
    // The path could not be examined at all, which is kept apart from a file that is known to be
    // absent.
    status.State = FileState::incompatible;
    status.Reason = info.error().message();
    return status;
  }
  if (info->kind == platform::FileKind::missing) {
    status.State = FileState::missing;
    status.Reason = "model file does not exist";
    return status;
  }
  // A size of zero or less means none was given, and the comparison is skipped. With 1000 in the
  // entry and 999 on disk, the file is corrupt without being read.
  if (entry.SizeBytes > 0 && entry.SizeBytes != info->size) {
    status.State = FileState::corrupt;
    status.Reason = "model file size does not match manifest";
    return status;
  }
  if (entry.SHA256.empty()) {
    status.State = FileState::ready;
    // The channel prefix picks only the wording; the state is ready in both cases.
    status.Reason = entry.Channel.starts_with("user/")
                        ? "file exists and size matches; no checksum was given when it was added"
                        : "file exists and size matches; checksum unavailable in development "
                          "manifest";
    return status;
  }
  auto digest = sha256File(entry.Path);
  if (!digest) {
    // A file that cannot be read to its end counts as corrupt, with the read error as the reason.
    status.State = FileState::corrupt;
    status.Reason = digest.error().message();
    return status;
  }
  // Compared as text with lowercase digits, so the entry's digest has to be written in lowercase
  // to match.
  if (*digest == entry.SHA256) {
    status.State = FileState::verified;
    status.Reason = "checksum verified";
  } else {
    status.State = FileState::corrupt;
    status.Reason = "model checksum does not match manifest";
  }
  return status;
}

void write_json(JsonWriter& out, const Entry& entry) {
  out.begin_object()
      .field("channel", entry.Channel)
      .field("name", entry.Name)
      .field("id", entry.ID)
      .field("version", entry.Version)
      .field("runtime", entry.Runtime)
      .field("path", entry.Path)
      .field("sizeBytes", entry.SizeBytes)
      .field("description", entry.Description)
      .key("profile")
      .begin_object()
      .field("nPredict", entry.Profile.NPredict)
      .field("ctxSize", entry.Profile.CTXSize)
      .field("cachePrompt", entry.Profile.CachePrompt)
      .field("cacheReuse", entry.Profile.CacheReuse)
      .end_object()
      .field("url", entry.URL)
      .field("sha256", entry.SHA256);
  // Written only when the entry named a format, so the default does not turn into an explicit
  // choice after a round trip.
  if (entry.named_prompt) {
    out.field("prompt", to_string(*entry.named_prompt));
  }
  out.field_unless_empty("source", entry.source);
  out.end_object();
}

void write_json(JsonWriter& out, const Manifest& manifest) {
  out.begin_object()
      .field("schemaVersion", manifest.SchemaVersion)
      .field("defaultChannel", manifest.DefaultChannel)
      .key("models")
      .begin_array();
  for (const Entry& entry : manifest.Models) {
    // Resolves to the Entry overload above, which writes one complete object as an array element.
    write_json(out, entry);
  }
  out.end_array().field("legacyFiles", manifest.LegacyFiles).end_object();
}

void write_json(JsonWriter& out, const Status& status) {
  out.begin_object()
      .field("id", status.ID)
      .field("version", status.Version)
      .field("path", status.Path)
      .field("state", to_string(status.State))
      .field("reason", status.Reason)
      .end_object();
}

}  // namespace kestrova::model
