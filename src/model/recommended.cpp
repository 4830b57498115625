/*
 * Turns the embedded JSON list into records and looks one up by name or source. Nothing is cached:
 * each call of recommended_models parses the text again and hands the caller a list of its own,
 * which find_recommended then searches.
 */
#include "model/recommended.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova::model {

Result<std::vector<RecommendedModel>> recommended_models() {
  auto parsed = parse_json(builtin_recommended());
  // Text that does not parse, or is not an object, becomes null here, so one check covers both.
  const Json* models = parsed && parsed->is_object() ? find_member(*parsed, "models") : nullptr;
  if (models == nullptr || !models->is_array()) {
    return fail("the list of recommended models is damaged");
  }
  std::vector<RecommendedModel> list;
  for (const Json& item : *models) {
    if (!item.is_object()) {
      // One bad entry fails the whole list; no partial list is returned.
      return fail("the list of recommended models is damaged");
    }
    RecommendedModel model;
    auto read = RecordReader(item)
                    .read("name", model.name)
                    .read("title", model.title)
                    .read("source", model.source)
                    .read("approxBytes", model.approx_bytes)
                    .read("memory", model.memory)
                    .read("speed", model.speed)
                    .read("license", model.license)
                    .read("note", model.note)
                    .error();
    if (!read) {
      return fail(Error::wrap("the list of recommended models is damaged", read.error()));
    }
    list.push_back(std::move(model));
  }
  return list;
}

// The result points into `models`, so it is valid only while that vector lives unchanged.
const RecommendedModel* find_recommended(const std::vector<RecommendedModel>& models,
                                         std::string_view name_or_source) {
  const std::string wanted = ascii_lower(trim_space(name_or_source));
  for (const RecommendedModel& model : models) {
    if (ascii_lower(model.name) == wanted || ascii_lower(model.source) == wanted) {
      return &model;
    }
  }
  return nullptr;
}

}  // namespace kestrova::model
