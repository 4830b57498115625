#include "model/catalog.hpp"

#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::model {
namespace {

// Decoding follows the usual JSON-to-record rules: keys match exactly first, then
// without regard to case (find_member); unknown keys are ignored; null leaves a field
// as it was; a value of the wrong kind is an error.
Error wrong_kind(std::string_view key, std::string_view want, const Json& value) {
  return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into field " +
               std::string(key) + " of type " + std::string(want));
}

Result<void> read(const Json& object, std::string_view key, std::string& out) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) {
    return {};
  }
  if (!value->is_string()) {
    return fail(wrong_kind(key, "string", *value));
  }
  out = value->get<std::string>();
  return {};
}

Result<void> read(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) {
    return {};
  }
  // Whole numbers that an int64 holds; anything else (a fraction, or a number too large
  // either way) is refused rather than wrapped or cast out of range.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(value->get<std::uint64_t>());
      return {};
    }
  } else if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return {};
  } else if (value->is_number_float()) {
    const double d = value->get<double>();
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return fail(wrong_kind(key, "int64", *value));
}

Result<void> read(const Json& object, std::string_view key, bool& out) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) {
    return {};
  }
  if (!value->is_boolean()) {
    return fail(wrong_kind(key, "bool", *value));
  }
  out = value->get<bool>();
  return {};
}

#define KESTROVA_READ(object, key, target)      \
  if (auto r = read(object, key, target); !r) { \
    return fail(r.error());                     \
  }

Result<Entry> parse_entry(const Json& object) {
  Entry e;
  if (!object.is_object()) {
    return fail(wrong_kind("models", "Entry", object));
  }
  KESTROVA_READ(object, "channel", e.Channel);
  KESTROVA_READ(object, "name", e.Name);
  KESTROVA_READ(object, "id", e.ID);
  KESTROVA_READ(object, "version", e.Version);
  KESTROVA_READ(object, "runtime", e.Runtime);
  KESTROVA_READ(object, "path", e.Path);
  KESTROVA_READ(object, "sizeBytes", e.SizeBytes);
  KESTROVA_READ(object, "description", e.Description);
  if (const Json* profile = find_member(object, "profile");
      profile != nullptr && !profile->is_null()) {
    if (!profile->is_object()) {
      return fail(wrong_kind("profile", "Profile", *profile));
    }
    KESTROVA_READ(*profile, "nPredict", e.Profile.NPredict);
    KESTROVA_READ(*profile, "ctxSize", e.Profile.CTXSize);
    KESTROVA_READ(*profile, "cachePrompt", e.Profile.CachePrompt);
    KESTROVA_READ(*profile, "cacheReuse", e.Profile.CacheReuse);
  }
  KESTROVA_READ(object, "url", e.URL);
  KESTROVA_READ(object, "sha256", e.SHA256);
  return e;
}

}  // namespace

const Entry* Manifest::Entry(std::string_view channel) const {
  std::string_view wanted = channel.empty() ? std::string_view(DefaultChannel) : channel;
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
    return fail(wrong_kind("", "Manifest", root));
  }
  Manifest manifest;
  KESTROVA_READ(root, "schemaVersion", manifest.SchemaVersion);
  KESTROVA_READ(root, "defaultChannel", manifest.DefaultChannel);
  if (const Json* models = find_member(root, "models"); models != nullptr && !models->is_null()) {
    if (!models->is_array()) {
      return fail(wrong_kind("models", "[]Entry", *models));
    }
    for (const Json& item : *models) {
      auto entry = parse_entry(item);
      if (!entry) {
        return fail(entry.error());
      }
      manifest.Models.push_back(std::move(*entry));
    }
  }
  if (const Json* legacy = find_member(root, "legacyFiles");
      legacy != nullptr && !legacy->is_null()) {
    if (!legacy->is_array()) {
      return fail(wrong_kind("legacyFiles", "[]string", *legacy));
    }
    for (const Json& item : *legacy) {
      if (!item.is_string()) {
        return fail(wrong_kind("legacyFiles", "string", item));
      }
      manifest.LegacyFiles.push_back(item.get<std::string>());
    }
  }
  if (manifest.SchemaVersion == 0) {
    return fail("missing schemaVersion");
  }
  return manifest;
}

#undef KESTROVA_READ

Result<std::string> sha256File(const std::string& path) {
  auto file = platform::File::Open(path, platform::File::Mode::read);
  if (!file) {
    return fail(file.error());
  }
  file->AdviseSequential();
  Sha256 digest;
  std::string buffer(1 << 20, '\0');
  while (true) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return digest.hex_digest();
    }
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
  return "missing";
}

bool usable(FileState state) {
  return state == FileState::verified || state == FileState::ready;
}

Status Check(const model::Entry& entry) {
  Status status{entry.ID, entry.Version, entry.Path, FileState::missing, ""};
  auto info = platform::StatPath(entry.Path);
  if (!info) {
    status.State = FileState::incompatible;
    status.Reason = info.error().message();
    return status;
  }
  if (info->kind == platform::FileKind::missing) {
    status.State = FileState::missing;
    status.Reason = "model file does not exist";
    return status;
  }
  if (entry.SizeBytes > 0 && entry.SizeBytes != info->size) {
    status.State = FileState::corrupt;
    status.Reason = "model file size does not match manifest";
    return status;
  }
  if (entry.SHA256.empty()) {
    status.State = FileState::ready;
    status.Reason = "file exists and size matches; checksum unavailable in development manifest";
    return status;
  }
  auto digest = sha256File(entry.Path);
  if (!digest) {
    status.State = FileState::corrupt;
    status.Reason = digest.error().message();
    return status;
  }
  if (*digest == entry.SHA256) {
    status.State = FileState::verified;
    status.Reason = "checksum verified";
  } else {
    status.State = FileState::corrupt;
    status.Reason = "model checksum does not match manifest";
  }
  return status;
}

void WriteJson(JsonWriter& out, const Status& status) {
  out.begin_object()
      .field("id", status.ID)
      .field("version", status.Version)
      .field("path", status.Path)
      .field("state", to_string(status.State))
      .field("reason", status.Reason)
      .end_object();
}

}  // namespace kestrova::model
