// The models Kestrova recommends to someone who has none yet: real GGUF chat models on
// the Hugging Face Hub that translate English into Traditional Chinese, smallest good
// one first. The list is a data file (recommended.json) embedded when the program is
// built; the Hub gives each file's digest and size when it is downloaded, so nothing
// here has to be trusted beyond the address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestrova::model {

struct RecommendedModel {
  std::string name;               // the name it is added under (user/NAME)
  std::string title;              // "Qwen2.5 1.5B Instruct, Q4_K_M"
  std::string source;             // "hf:OWNER/REPO/FILE.gguf"
  std::int64_t approx_bytes = 0;  // the download's size, roughly (the Hub says exactly)
  std::string memory;             // "about 1.5 GB of memory"
  std::string speed;              // how fast it is on a laptop processor, roughly
  std::string license;
  std::string note;
};

// The embedded list, first the one to start with.
std::string_view builtin_recommended();
Result<std::vector<RecommendedModel>> recommended_models();

// The recommended model with this name (or source); null when there is none.
const RecommendedModel* find_recommended(const std::vector<RecommendedModel>& models,
                                         std::string_view name_or_source);

}  // namespace kestrova::model
