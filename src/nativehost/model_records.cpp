#include "nativehost/model_records.hpp"

namespace kestrova::nativehost {

void WriteJson(JsonWriter& out, const ModelInfo& info) {
  out.begin_object()
      .field("channel", info.Channel)
      .field("name", info.Name)
      .field("id", info.ID)
      .field("version", info.Version)
      .field("sizeBytes", info.SizeBytes)
      .field("description", info.Description)
      .field("state", info.State)
      .field("selected", info.Selected)
      .field("downloadable", info.Downloadable)
      .field("canRemove", info.CanRemove)
      .end_object();
}

void WriteJson(JsonWriter& out, const LegacyInfo& info) {
  out.begin_object().field("files", info.Files).field("sizeBytes", info.SizeBytes).end_object();
}

}  // namespace kestrova::nativehost
