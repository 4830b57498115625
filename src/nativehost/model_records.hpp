// The model records that the extension sees through the model messages.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace kestrova::nativehost {

struct ModelInfo {
  std::string Channel;
  std::string Name;
  std::string ID;
  std::string Version;
  std::int64_t SizeBytes = 0;
  std::string Description;
  std::string State;  // "missing", "partial", "downloading", "downloaded" or "corrupt"
  bool Selected = false;
  bool Downloadable = false;
  bool CanRemove = false;
};

// Leftover model files of earlier releases.
struct LegacyInfo {
  std::int64_t Files = 0;
  std::int64_t SizeBytes = 0;
};

void WriteJson(JsonWriter& out, const ModelInfo& info);
void WriteJson(JsonWriter& out, const LegacyInfo& info);

}  // namespace kestrova::nativehost
