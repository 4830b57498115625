// The model catalog: which official models exist (by channel), their files, sizes,
// digests and download addresses; and the check of a model file against its entry.
// The built-in catalog is a JSON document embedded when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/prompt_format.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kestrova::model {

// Inference settings recorded with a model (parsed, not used by the helper).
struct Profile {
  std::int64_t NPredict = 0;
  std::int64_t CTXSize = 0;
  bool CachePrompt = false;
  std::int64_t CacheReuse = 0;
};

struct Entry {
  std::string Channel;
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Runtime;
  std::string Path;            // bare file name (or, for Check, the full path)
  std::int64_t SizeBytes = 0;  // zero or negative: no size given
  std::string Description;
  model::Profile Profile;
  std::string URL;     // empty or blank: not downloadable
  std::string SHA256;  // empty: no checksum (development catalog)
  // The prompt format the model is made for, when the entry names one ("prompt":
  // "subtitle-v1" or "chat-v1"); written only when set.
  std::optional<PromptFormat> named_prompt;
  // The one it is asked with: the subtitle prompt unless the entry says otherwise.
  PromptFormat prompt() const { return named_prompt.value_or(PromptFormat::subtitle_v1); }
  // Where a model the user added came from (a file, an address, "hf:..."); written
  // only when set.
  std::string source;
};

struct Manifest {
  std::int64_t SchemaVersion = 0;
  std::string DefaultChannel;
  std::vector<model::Entry> Models;
  std::vector<std::string> LegacyFiles;

  // The first entry whose channel equals `channel` exactly; an empty channel means
  // the default channel. Null when there is none.
  const model::Entry* Entry(std::string_view channel) const;
};

// What a check found a model file to be. "verified" (its digest matched) and "ready"
// (no digest to compare; size matched) are the usable states.
enum class FileState { missing, incompatible, corrupt, verified, ready };

// "missing", "incompatible", "corrupt", "verified", "ready".
std::string_view to_string(FileState state);
bool usable(FileState state);

// The result of checking one model file: its state with a reason.
struct Status {
  std::string ID;
  std::string Version;
  std::string Path;
  FileState State = FileState::missing;
  std::string Reason;
};

Result<Manifest> ParseManifest(std::string_view bytes);

// Examines the file at entry.Path (links followed): existence, size, then digest.
// Never fails; every problem is a state. The file is never changed.
Status Check(const model::Entry& entry);

// The SHA-256 of the whole file as 64 lowercase hexadecimal digits.
Result<std::string> sha256File(const std::string& path);

// The text of the built-in catalog.
std::string_view builtin_catalog();

void write_json(JsonWriter& out, const Status& status);
// An entry and a catalog in the catalog's own schema (ParseManifest reads them back).
void write_json(JsonWriter& out, const Entry& entry);
void write_json(JsonWriter& out, const Manifest& manifest);

}  // namespace kestrova::model
